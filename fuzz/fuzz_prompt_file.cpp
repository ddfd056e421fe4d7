// Prompt-feature files ("VQPROMPT"): read_prompt_file on arbitrary bytes, served from
// an in-memory file. A file is refused with a message or gives features within the
// format's bounds: rows x cols values, one mask flag per row, UTF-8 strings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/prompt_features.h"
#include "tokenizer/parts.h"

namespace {

// One in-memory file for the whole run, rewritten per input.
int memory_file() {
  static const int fd = [] {
    const int f = ::memfd_create("prompt", 0);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto read = tvx::read_prompt_file(path);
  if (!read) {
    if (tvx::prompt_file_error_text(read.error()).empty()) std::abort();
    return 0;
  }
  const std::size_t rows = read->rows();
  const std::size_t cols = read->cols();
  if (rows < 1 || rows > tvx::kPromptMaxRows || cols < 1 || cols > tvx::kPromptMaxCols) std::abort();
  if (read->features.size() != rows * cols) std::abort();
  if (read->phrase.size() > tvx::kPromptMaxString || read->text_model.size() > tvx::kPromptMaxString) std::abort();
  if (!tvx::tok::valid_utf8(read->phrase) || !tvx::tok::valid_utf8(read->text_model)) std::abort();
  // Everything the file declared was there.
  const std::size_t used = 8 + 4 + 4 + read->phrase.size() + 4 + read->text_model.size() + 8 + rows * cols * 4 + rows;
  if (used > size) std::abort();
  return 0;
}
