// What the PNG (libpng) and JPEG readers share with read_frame, nothing outside the
// frame readers uses it: how a failed decode is worded (the decoders' texts made one
// line), what the RGB8 frame counts against the decode budget (io/read.h), and
// FrameRows, the frame a decoder fills row by row in a reader's reused pixel buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "io/frame.h"
#include "platform/saturating.h"
#include "platform/text.h"

namespace tvx {

inline constexpr const char* kOverBudget = "Memory limit exceeded";

// The decoders' texts can quote the file's bytes: they enter our errors on one line.
inline FrameError decode_error(const std::filesystem::path& path, Format format, std::string_view message) {
  return FrameError::Decode{path, format.label(), one_line_text(message)};
}

inline FrameError over_budget_error(const std::filesystem::path& path, Format format) {
  return decode_error(path, format, kOverBudget);
}

// The RGB8 frame every decode ends in.
inline std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height) {
  return mul_sat(std::uint64_t{width} * height, 3);  // < 2^64: each side < 2^32
}

// A frame decoded into the pixel buffer it is given (a reader's reused one), which is
// not cleared: rows are decoded over whatever it held. Where the buffer is shorter it
// grows as rows are decoded, so that a header that promises more rows than the data
// holds costs no more than the rows actually decoded.
class FrameRows {
 public:
  FrameRows(std::uint32_t width, std::uint32_t height, std::size_t file_bytes, std::vector<std::uint8_t> rgb)
      : stride_(std::size_t{width} * 3) {
    frame_.width = width;
    frame_.height = height;
    frame_.file_bytes = file_bytes;
    frame_.rgb = std::move(rgb);
    // Growing never moves the buffer; old bytes too few to hold the frame are not copied.
    const std::size_t total = stride_ * height;
    if (frame_.rgb.capacity() < total) {
      frame_.rgb.clear();
      frame_.rgb.reserve(total);
    }
  }

  // Rows y .. y + n - 1, for the decoder to write every byte of.
  std::uint8_t* rows(std::size_t y, std::size_t n) {
    if (frame_.rgb.size() < (y + n) * stride_) frame_.rgb.resize((y + n) * stride_);
    return frame_.rgb.data() + y * stride_;
  }

  // The frame, once every row has been written.
  Frame done() && {
    frame_.rgb.resize(stride_ * frame_.height);
    return std::move(frame_);
  }

 private:
  std::size_t stride_;
  Frame frame_;
};

}  // namespace tvx
