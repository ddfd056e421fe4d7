#include "pipeline/text_format.h"

#include <cstdio>
#include <cstdlib>

namespace tvx {

std::string fixed(double value, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n < 0) return "?";
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');  // huge magnitudes
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string frame5(std::uint64_t frame) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%05llu", static_cast<unsigned long long>(frame));
  return std::string(buf, static_cast<std::size_t>(n));
}

void fatal_stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tvx
