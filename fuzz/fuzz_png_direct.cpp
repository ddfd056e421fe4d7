// The direct PNG decoder against libpng alone: for any bytes, the same frame
// (pixels and size) or both failing with the same text; or the one difference
// io/png_direct.h states: the direct decoder reads image data that zlib itself
// refuses for a deflate construct libdeflate reads, and libpng fails with
// zlib's words. Each input is tried as it is and with every chunk's CRC made
// right, so that changes inside chunks reach the decoders.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "io/read.h"

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The image data of the first run of IDAT chunks, which is all either decoder
// reads, when every chunk from the signature to the last of them carries its right
// CRC; else nothing. What follows the run (IEND, or bytes after it) is never read.
std::optional<std::vector<std::uint8_t>> checked_image_data(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
  std::vector<std::uint8_t> data;
  bool bad_crc = false;  // in a chunk seen since the last IDAT
  for (std::size_t at = 8; bytes.size() >= at + 12;) {
    const std::uint32_t len = be32(&bytes[at]);
    if (bytes.size() - at - 12 < len) break;
    const auto crc = static_cast<std::uint32_t>(crc32(0, &bytes[at + 4], len + 4));
    bad_crc = bad_crc || crc != be32(&bytes[at + 8 + len]);
    if (std::memcmp(&bytes[at + 4], "IDAT", 4) != 0) {
      if (!data.empty()) break;
    } else {
      if (bad_crc) return std::nullopt;
      data.insert(data.end(), &bytes[at + 8], &bytes[at + 8 + len]);
    }
    at += 12 + std::size_t{len};
  }
  if (data.empty()) return std::nullopt;
  return data;
}

// zlib's message when it refuses the stream for one of the constructs
// libdeflate reads (symbols 286/287 or an unused codeword of a one-codeword
// code; distance codes 30/31 or an unused codeword; more than 286 length or 30
// distance codes); else nothing.
std::optional<std::string> zlib_refusal(const std::vector<std::uint8_t>& stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::array<std::uint8_t, 65536> sink;
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = sink.data();
    z.avail_out = sink.size();
    r = inflate(&z, Z_NO_FLUSH);
  }
  const std::string message = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (r != Z_DATA_ERROR) return std::nullopt;
  for (const char* known :
       {"invalid literal/length code", "invalid distance code", "too many length or distance symbols"}) {
    if (message == known) return message;
  }
  return std::nullopt;
}

void check_same(std::span<const std::uint8_t> bytes) {
  const auto direct = tvx::decode_frame("fuzz.png", tvx::Format::Png, bytes, tvx::PngDecoder::Direct);
  const auto libpng = tvx::decode_frame("fuzz.png", tvx::Format::Png, bytes, tvx::PngDecoder::Libpng);
  if (direct && !libpng) {
    const auto data = checked_image_data(bytes);
    if (!data) std::abort();
    const auto refusal = zlib_refusal(*data);
    if (!refusal || !libpng.error().message().ends_with(": " + *refusal)) std::abort();
    return;
  }
  if (direct.has_value() != libpng.has_value()) std::abort();
  if (!libpng) {
    if (direct.error().message() != libpng.error().message()) std::abort();
    return;
  }
  if (direct->width != libpng->width || direct->height != libpng->height || direct->rgb != libpng->rgb) std::abort();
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
