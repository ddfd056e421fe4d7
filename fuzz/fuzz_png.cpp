// PNG frame decoding from memory.
#include <cstdint>

#include "decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return check_decode("fuzz.png", tvx::Format::Png, data, size);
}
