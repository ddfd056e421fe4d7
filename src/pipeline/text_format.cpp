/*
 * Formats frame numbers as zero-padded text and stops the process with a message.
 */
#include "pipeline/text_format.h"

#include <cstdio>
#include <cstdlib>

namespace tvx {

std::string frame5(std::uint64_t frame) {
  char buf[32];
  // Pads to five digits without truncating: 42 gives "00042", 123456 stays whole.
  int n = std::snprintf(buf, sizeof buf, "%05llu", static_cast<unsigned long long>(frame));
  return std::string(buf, static_cast<std::size_t>(n));
}

void fatal_stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  // abort does not flush stdio streams, so the message is flushed first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace tvx
