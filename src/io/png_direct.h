// A direct decoder for the PNG files frame sequences are made of: the chunks are
// parsed here, the zlib stream of the IDAT chunks is inflated in one call with
// libdeflate into a buffer of the exact filtered size, and the rows are unfiltered and
// converted to RGB8 by the same rules as the libpng reader (gray repeated, alpha
// dropped, palette looked up, 16-bit samples reduced to the nearest 8-bit value).
//
// It takes a file only when libpng would read it to the same pixels without a
// complaint: non-interlaced, chunks in order, every checksum right (chunk CRCs from the
// signature to the last image data, the stream's Adler-32), a stream that ends exactly
// where the image data ends, and within the decode budget with the inflated buffer
// counted. Anything else gives nothing, and the caller decodes the file with libpng,
// whose answer (frame or error) stands. So no outcome depends on which decoder ran,
// with one accepted difference: libdeflate reads four deflate constructs that zlib, and
// so libpng, refuses as invalid data (length symbols 286 and 287 in a fixed-code block;
// a dynamic block declaring more than 286 length or 30 distance codes; the unused
// second codeword of a code with one codeword; distance codes 30 and 31). A file whose
// image data holds one, every checksum right, is read here where libpng alone refuses
// it. No encoder writes them, and finding them would take a second decode of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "io/frame.h"

struct libdeflate_decompressor;

namespace tvx {

// A byte block that grows and is never cleared: what it held is overwritten.
class ScratchBytes {
 public:
  std::uint8_t* reserve(std::size_t n);  // may throw std::bad_alloc
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// What a reader keeps from one PNG frame to the next. One per thread.
struct PngDirectBuffers {
  struct FreeInflater {
    void operator()(libdeflate_decompressor* d) const;
  };
  std::unique_ptr<libdeflate_decompressor, FreeInflater> inflater;
  ScratchBytes filtered;  // the inflated rows, each led by its filter byte
  ScratchBytes idat;      // the stream gathered from several IDAT chunks
};

// The frame of `bytes` (file_bytes = bytes.size()), decoded into `rgb`'s storage, which
// is taken only on success; or nothing when the file is not one this decoder takes.
// Never throws.
std::optional<Frame> decode_png_direct(std::span<const std::uint8_t> bytes, PngDirectBuffers& buffers,
                                       std::vector<std::uint8_t>& rgb);

}  // namespace tvx
