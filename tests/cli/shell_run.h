// Running the built executable through the shell: standard input from /dev/null,
// standard output and standard error captured in two files, exit status back.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tvx::testing {

struct Outcome {
  int status = -1;  // exit code, or -1 when the shell did not exit normally
  std::string out;
  std::string err;
};

// In single quotes, for the shell.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `program args...` under `env <env_words>` (already quoted where need be), its
// streams going to out.txt and err.txt in `dir`.
inline Outcome run_in_shell(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::string& env_words, const std::filesystem::path& dir) {
  std::string cmd = shell_quote(program.string());
  for (const auto& a : args) cmd.append(" ").append(shell_quote(a));
  const auto out = dir / "out.txt";
  const auto err = dir / "err.txt";
  cmd += " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string()) + " </dev/null";
  const std::string full = "env " + env_words + " /bin/sh -c " + shell_quote(cmd);
  const int raw = std::system(full.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

// The text cut into lines, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tvx::testing
