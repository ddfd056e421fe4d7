// Helpers shared by the command-line tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/streams.h"

namespace tvx::testing {

// The program path first, as the platform delivers it.
inline std::vector<std::string> argv_of(std::initializer_list<std::string> words) {
  std::vector<std::string> out{"/opt/tovarenix/tovarenix"};
  out.insert(out.end(), words);
  return out;
}

inline std::vector<std::string> contract_args() {
  return {"--video", "frames",       "-p",   "shot_%05d.png", "--outputdir",
          "out",     "--startFrame", "1001", "--endFrame",    "1010"};
}

inline std::vector<std::string> argv_with_contract(std::initializer_list<std::string> extra) {
  std::vector<std::string> out = argv_of({});
  for (const auto& w : contract_args()) out.push_back(w);
  out.insert(out.end(), extra);
  return out;
}

// Records every write and flush, in order.
class RecordingStream final : public OutStream {
 public:
  void write(std::string_view text) override {
    text_ += text;
    events_.push_back(std::string(text));
  }
  void flush() override {
    ++flushes_;
    events_.push_back("<flush>");
  }
  int finish() override {
    events_.push_back("<finish>");
    return 0;
  }
  const std::string& text() const { return text_; }
  int flushes() const { return flushes_; }
  const std::vector<std::string>& events() const { return events_; }
  void clear() {
    text_.clear();
    events_.clear();
    flushes_ = 0;
  }

 private:
  std::string text_;
  std::vector<std::string> events_;
  int flushes_ = 0;
};

// Compares with tests/cli/golden/<name>; TVX_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(TVX_SOURCE_DIR) + "/tests/cli/golden/" + name;
  if (const char* update = std::getenv("TVX_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream buf;
  buf << in.rdbuf();
  EXPECT_EQ(actual, buf.str()) << "golden " << name;
}

// ---------------------------------------------------------------------------------
// Running a program as a host does: explicit arguments and environment, standard
// input from /dev/null, standard output and standard error read separately while it
// runs. Standard error can be a pseudo-terminal instead of a pipe.

struct ProcessLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;         // after the program's own name
  std::vector<std::string> env;          // "NAME=value": the child's whole environment
  bool stderr_is_terminal = false;       // a pseudo-terminal in place of the stderr pipe
  std::chrono::seconds time_limit{120};  // then the child is killed and the result says so
};

struct ProcessResult {
  int status = -1;  // exit code, or 128 + signal; -1 when it could not be started
  std::string out;
  std::string err;  // from a pseudo-terminal: "\n" arrives as "\r\n"
  bool timed_out = false;
};

// The binaries of this build.
inline std::filesystem::path built_program(const std::string& name) {
  return std::filesystem::path(TVX_BINARY_DIR) / "bin" / name;
}

// A copy of the stand-in models folder made of links, the runtime library included:
// a mode that writes into its models folder (prompts/) leaves the shared one alone.
inline std::filesystem::path linked_stand_in_models(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(TVX_BINARY_DIR) / "stand_in_models" / "models"))
    std::filesystem::create_symlink(std::filesystem::canonical(e.path()), dir / e.path().filename());
  return dir;
}

inline ProcessResult run_process(const ProcessLaunch& launch) {
  ProcessResult result;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  int err_read = -1;
  int err_write = -1;
  std::string slave_name;
  if (launch.stderr_is_terminal) {
    err_read = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (err_read < 0 || ::grantpt(err_read) != 0 || ::unlockpt(err_read) != 0 ||
        ::ptsname_r(err_read, name, sizeof name) != 0)
      return result;
    slave_name = name;
  } else {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    err_read = err_pipe[0];
    err_write = err_pipe[1];
  }

  // Everything the child needs is built before fork.
  std::vector<std::string> argv_text{launch.program.string()};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = launch.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (launch.stderr_is_terminal) err_write = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (in < 0 || err_write < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_write, STDERR_FILENO);
    if (in > STDERR_FILENO) ::close(in);
    if (err_write > STDERR_FILENO) ::close(err_write);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  if (err_write >= 0) ::close(err_write);

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> reaped_at;
  int raw = 0;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_read, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    if (!reaped_at && ::waitpid(pid, &raw, WNOHANG) == pid) reaped_at = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    // A grandchild that outlives the program may hold the streams open: stop
    // reading a little after the program itself has ended.
    if (reaped_at && now - *reaped_at > std::chrono::seconds(2)) break;
    if (!reaped_at && !result.timed_out && now - start > launch.time_limit) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
    }
    for (auto& f : fds) f.revents = 0;
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = false;  // end of a pipe; EIO once the terminal's last writer is gone
        fds[i].fd = -1;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_read);
  if (!reaped_at) ::waitpid(pid, &raw, 0);
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.status = 128 + WTERMSIG(raw);
  return result;
}

}  // namespace tvx::testing
