// The self-check's gpu lines from whatever nvidia-smi printed: one line per non-empty
// output line, each "gpu:      [N] ...", valid UTF-8 with no control character,
// whatever the bytes were.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "selfcheck/selfcheck.h"
#include "tokenizer/parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::CapturedRun run;
  run.outcome = tvx::CapturedRun::Outcome::Exited;
  run.status = tvx::ExitStatus{tvx::ExitStatus::Kind::Exited, 0};
  run.stdout_text.assign(reinterpret_cast<const char*>(data), size);
  const std::string section = tvx::gpu_section(run);
  if (!tvx::tok::valid_utf8(section)) std::abort();
  if (!section.empty() && section.back() != '\n') std::abort();
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < section.size();) {
    const std::size_t end = section.find('\n', pos);
    const std::string_view line(section.data() + pos, end - pos);
    const std::string head = "gpu:      [" + std::to_string(lines++) + "] ";
    if (!line.starts_with(head)) std::abort();
    for (const char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    pos = end + 1;
  }
  if (lines > static_cast<std::size_t>(std::count(run.stdout_text.begin(), run.stdout_text.end(), '\n')) + 1) {
    std::abort();
  }
  return 0;
}
