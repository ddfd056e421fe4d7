// The command line: the arguments are the input split at NUL bytes, after the
// program's path. Each of the three parsers (run, --selfcheck, --encode-prompt) reads
// them, then the whole entry runs them with stand-in services. Nothing may exit or
// abort: a usage error or a help text is a value with exit status 2 or 0 (a usage
// error without any control character but line feeds), and the entry ends with 0, 1
// or 2 having written where that status says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/entry.h"

namespace {

class StringStream final : public tvx::OutStream {
 public:
  void write(std::string_view text) override { text_ += text; }
  void flush() override {}
  int finish() override { return 0; }
  std::string text_;
};

template <class Record>
void parse_with(const tvx::args::Command& command, const std::vector<std::string>& argv) {
  auto matches = command.try_parse(argv);
  if (!matches) {
    const auto& e = matches.error();
    if (!e.is_rendered() || e.text().empty() || e.text().back() != '\n') std::abort();
    if (e.exit_code() != 0 && e.exit_code() != 2) std::abort();
    // Whatever the arguments hold, a usage error reaches the terminal as plain lines.
    for (const char c : e.text()) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) std::abort();
    }
    return;
  }
  auto record = Record::from_matches(*matches);
  if (!record) {
    const auto e = Record::format_error(std::move(record.error()));
    if (e.exit_code() != 2 || e.text().empty() || e.text().back() != '\n') std::abort();
  }
}

}  // namespace

// Each run builds the commands with their long help texts several times over: with the
// default 256 MB quarantine nearly every allocation touches a fresh page, and the run
// rate drops fourfold on a virtual machine. A smaller one still holds each run's frees.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:max_malloc_fill_size=256"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"/opt/tovarenix/tovarenix"};
  if (size > 0) {
    argv.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        argv.emplace_back();
      } else {
        argv.back() += static_cast<char>(data[i]);
      }
    }
  }
  static const tvx::args::Command run_command = tvx::Cli::command();
  static const tvx::args::Command selfcheck_command = tvx::SelfCheckCli::command();
  static const tvx::args::Command encode_command = tvx::EncodePromptCli::command();
  parse_with<tvx::Cli>(run_command, argv);
  parse_with<tvx::SelfCheckCli>(selfcheck_command, argv);
  parse_with<tvx::EncodePromptCli>(encode_command, argv);

  StringStream out;
  StringStream err;
  bool ran = false;
  tvx::EntryDeps deps;
  // An odd-sized input makes the modes fail, so that both endings are reached.
  const bool services_fail = size % 2 == 1;
  deps.run = [&](const tvx::RunConfig&, tvx::Progress&) -> tvx::Result<tvx::RunSummary, tvx::ErrorChain> {
    ran = true;
    if (services_fail) return tvx::fail(tvx::ErrorChain("stand-in failure"));
    return tvx::RunSummary{};
  };
  deps.encode_prompts =
      [&](const tvx::EngineOptions&,
          const std::vector<std::string>& texts) -> tvx::Result<std::vector<std::filesystem::path>, tvx::ErrorChain> {
    ran = true;
    if (texts.empty()) std::abort();
    if (services_fail) return tvx::fail(tvx::ErrorChain("stand-in failure"));
    return std::vector<std::filesystem::path>(texts.size(), "/models/prompts/p.bin");
  };
  deps.selfcheck_report = [&](const tvx::EngineOptions&, std::string_view) {
    ran = true;
    return std::string("self-check\n");
  };
  deps.dirs.models_dir = [] { return std::filesystem::path("/models"); };
  deps.dirs.engine_cache_dir = [] { return std::filesystem::path("/cache"); };
  deps.out = &out;
  deps.err = &err;
  deps.stderr_is_tty = [] { return false; };
  deps.clock = [] { return tvx::ConsoleProgress::Instant{}; };

  const int code = tvx::run_main(argv, deps);
  switch (code) {
    case 0:
      if (!ran && out.text_.empty()) std::abort();  // help or version
      break;
    case 1:
      if (!ran || err.text_.empty()) std::abort();
      break;
    case 2:
      if (ran || err.text_.empty() || !out.text_.empty()) std::abort();
      break;
    default: std::abort();
  }
  return 0;
}
