/*
 * Builds the grayscale PNG file around a zlib stream that arrives in parts, and computes the
 * CRC-32 and Adler-32 checksums involved. put_gray8_png sizes the file once, then writes the
 * signature, IHDR through put_chunk, the stream copied part by part into IDAT chunks, and IEND.
 * zlib_adler32 has an SSE2 path for whole 16-byte vectors and a scalar loop for the rest.
 */
#include "io/png_container.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Writes a chunk at `p`: length, type, data, CRC over type and data; returns its end.
std::uint8_t* put_chunk(std::uint8_t* p, const char* type, const std::uint8_t* data, std::size_t n) {
  // The caller must provide 12 + n bytes at p; the CRC covers type and data, n + 4 bytes from p +
  // 4, but not the length.
  put_be32(p, static_cast<std::uint32_t>(n));
  std::memcpy(p + 4, type, 4);
  if (n) std::memcpy(p + 8, data, n);
  put_be32(p + 8 + n, png_crc(p + 4, n + 4));
  return p + 12 + n;
}

}  // namespace

std::uint32_t png_crc(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
  uLong c = crc;
  while (n > 0) {
    // zlib takes a uInt length: longer buffers go in steps that fit one.
    const uInt step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    c = crc32(c, p, step);
    p += step;
    n -= step;
  }
  return static_cast<std::uint32_t>(c);
}

// The vector form sums 16 bytes a step (the plain and weighted sums), folding modulo
// 65521 every 5552 bytes as zlib does.
std::uint32_t zlib_adler32(std::uint32_t adler, const std::uint8_t* p, std::size_t n) {
  constexpr std::uint32_t kBase = 65521;
  constexpr std::size_t kNmax = 5552;
  std::uint64_t a = adler & 0xffff;
  std::uint64_t b = adler >> 16;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    // 5552 is a multiple of 16, so full blocks are whole vectors; fewer than 16 leftover bytes go
    // to the scalar loop.
    const std::size_t len = std::min(n, kNmax) & ~std::size_t{15};
    __m128i vs1 = zero, vs1_before = zero, vs2 = zero;
    for (std::size_t i = 0; i < len; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      vs1_before = _mm_add_epi32(vs1_before, vs1);
      vs1 = _mm_add_epi32(vs1, _mm_sad_epu8(v, zero));
      vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w_lo));
      vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w_hi));
    }
    alignas(16) std::uint32_t s1[4], s1b[4], s2[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s1), vs1);
    _mm_store_si128(reinterpret_cast<__m128i*>(s1b), vs1_before);
    _mm_store_si128(reinterpret_cast<__m128i*>(s2), vs2);
    // Each byte adds to b once per position up to the block's end: vs2 weights bytes 16..1 within
    // their vector, and vs1_before adds each earlier vector's bytes once per later vector, 16
    // positions each. Two vectors of ones from a give 32a + 256 + 272, as the scalar loop does.
    b += a * len + 16 * (std::uint64_t{s1b[0]} + s1b[1] + s1b[2] + s1b[3]) +
         (std::uint64_t{s2[0]} + s2[1] + s2[2] + s2[3]);
    a += std::uint64_t{s1[0]} + s1[1] + s1[2] + s1[3];
    a %= kBase;
    b %= kBase;
    p += len;
    n -= len;
  }
#endif
  while (n > 0) {
    const std::size_t len = std::min(n, kNmax);
    for (std::size_t i = 0; i < len; ++i) {
      a += p[i];
      b += a;
    }
    a %= kBase;
    b %= kBase;
    p += len;
    n -= len;
  }
  return static_cast<std::uint32_t>((b << 16) | a);
}

void put_gray8_png(std::uint32_t width, std::uint32_t height, std::span<const std::span<const std::uint8_t>> stream,
                   std::uint32_t idat_crc, std::vector<std::uint8_t>& file) {
  std::size_t zlen = 0;
  for (const auto& part : stream) zlen += part.size();

  // A 2^31-byte stream needs two chunks, of kPngMaxLength bytes and of 1 byte.
  const std::size_t idat_chunks = (zlen + kPngMaxLength - 1) / kPngMaxLength;
  file.resize(8 + 25 + 12 * idat_chunks + zlen + 12);
  std::memcpy(file.data(), kSignature, 8);
  std::uint8_t ihdr[13];
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 0;   // grayscale
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  std::uint8_t* p = put_chunk(file.data() + 8, "IHDR", ihdr, sizeof ihdr);
  // The stream goes straight from its parts into the IDAT chunks.
  std::size_t part = 0, part_at = 0;
  for (std::size_t remaining = zlen; remaining > 0;) {
    const std::size_t n = std::min<std::size_t>(kPngMaxLength, remaining);
    put_be32(p, static_cast<std::uint32_t>(n));
    std::memcpy(p + 4, "IDAT", 4);  // NOLINT(bugprone-not-null-terminated-result): a chunk type, not a string
    std::uint8_t* dst = p + 8;
    for (std::size_t want = n; want > 0;) {
      // Chunk and part boundaries need not line up; an empty part gives take 0 and is stepped
      // over.
      const std::size_t take = std::min(want, stream[part].size() - part_at);
      if (take) std::memcpy(dst, stream[part].data() + part_at, take);
      dst += take;
      want -= take;
      part_at += take;
      if (part_at == stream[part].size()) {
        ++part;
        part_at = 0;
      }
    }
    // With one chunk the caller's CRC saves a second pass over the stream.
    put_be32(dst, idat_chunks == 1 ? idat_crc : png_crc(p + 4, n + 4));
    p = dst + 4;
    remaining -= n;
  }
  put_chunk(p, "IEND", nullptr, 0);
}

}  // namespace tvx
