// EXR frame reading: the reader works on paths, so the bytes go to an anonymous
// in-memory file of this process, read through its /proc/self/fd name; nothing is
// written to any folder. The first byte picks the colour space and the legacy switch.
// Any input gives a frame or an error, never a crash. Mutated by the EXR header
// mutator (exr_mutator.h) past the mode byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "exr_mutator.h"
#include "io/exr.h"

namespace {

// The in-memory file, made once; the process's end closes it.
int memory_file() {
  static const int fd = ::memfd_create("tvx-fuzz-exr", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

void hold(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  if (::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  hold(data + 1, size - 1);
  static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(memory_file());
  const auto space = static_cast<tvx::InputColorSpace>(mode % 4);
  auto frame = tvx::read_exr(path, (mode & 4) != 0, space);
  if (frame) {
    if (frame->width == 0 || frame->height == 0) std::abort();
    if (frame->rgb.size() != std::size_t{frame->width} * frame->height * 3) std::abort();
  } else {
    (void)frame.error().message();
  }
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return tvx::fuzz::mutate_exr(data, size, max_size, seed, 1);
}
