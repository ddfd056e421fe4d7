// The direct PNG decoder against libpng alone: for any bytes, the same frame (pixels
// and size) or both failing with the same text. Each input is tried as it is and with
// every chunk's CRC made right, so that changes inside chunks reach the decoders.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <zlib.h>

#include "io/read.h"

namespace {

void check_same(std::span<const std::uint8_t> bytes) {
  const auto direct = tvx::decode_frame("fuzz.png", tvx::Format::Png, bytes, tvx::PngDecoder::Direct);
  const auto libpng = tvx::decode_frame("fuzz.png", tvx::Format::Png, bytes, tvx::PngDecoder::Libpng);
  if (direct.has_value() != libpng.has_value()) std::abort();
  if (!libpng) {
    if (direct.error().message() != libpng.error().message()) std::abort();
    return;
  }
  if (direct->width != libpng->width || direct->height != libpng->height || direct->rgb != libpng->rgb) std::abort();
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The bytes with the CRC of every whole chunk after the signature recomputed.
std::vector<std::uint8_t> with_crcs_fixed(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  for (std::size_t at = 8; out.size() >= at + 12;) {
    const std::uint32_t len = be32(&out[at]);
    if (out.size() - at - 12 < len) break;
    const auto crc = static_cast<std::uint32_t>(crc32(0, &out[at + 4], len + 4));
    for (int i = 0; i < 4; ++i) out[at + 8 + len + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += 12 + std::size_t{len};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_same(bytes);
  const std::vector<std::uint8_t> fixed = with_crcs_fixed(bytes);
  if (fixed != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) check_same(fixed);
  return 0;
}
