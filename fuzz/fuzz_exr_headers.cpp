// The EXR header pre-walk alone, over bytes in memory: any input gives a verdict, never
// a crash, and the walk moves only forward (each read starts past the one before, and
// a read that finds no byte is the last), so that no file can keep it reading. Mutated
// by the EXR header mutator (exr_mutator.h).
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "exr_mutator.h"
#include "io/exr_header_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool ended = false;
  bool any = false;
  std::uint64_t last = 0;
  const tvx::exr::ReadAt read_at = [&](std::uint64_t at, char* out, std::size_t n) -> std::size_t {
    if (ended || (any && at <= last)) std::abort();
    any = true;
    last = at;
    const std::size_t got = at < size ? std::min<std::uint64_t>(n, size - at) : 0;
    if (got > 0) std::copy_n(data + at, got, out);
    ended = got == 0;
    return got;
  };
  auto walked = tvx::exr::prewalk_headers(read_at, size);
  if (!walked && walked.error().detail.empty()) std::abort();
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return tvx::fuzz::mutate_exr(data, size, max_size, seed, 0);
}
