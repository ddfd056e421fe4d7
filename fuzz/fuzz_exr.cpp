// EXR frame reading through read_frame: the bytes go to a per-process temporary file
// (the reader works on paths); the first byte picks the colour space and the legacy
// switch. Any input gives a frame or an error, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "io/read.h"

namespace {

const std::filesystem::path& temp_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tvx-fuzz-" + std::to_string(::getpid()) + ".exr");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  FILE* f = std::fopen(temp_path().c_str(), "wb");
  if (!f) std::abort();
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
  std::fclose(f);
  const auto space = static_cast<tvx::InputColorSpace>(mode % 4);
  auto frame = tvx::read_frame(temp_path(), (mode & 4) != 0, space);
  if (frame) {
    if (frame->width == 0 || frame->height == 0) std::abort();
    if (frame->rgb.size() != std::size_t{frame->width} * frame->height * 3) std::abort();
  } else {
    (void)frame.error().message();
  }
  return 0;
}
