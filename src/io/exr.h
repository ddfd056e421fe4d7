// EXR frames into RGB8: read_exr(path, legacy_exr_normalize, color_space) is the one
// entry, called by read_frame for every ".exr" frame.
//
// Outside the legacy mode every sample goes through one fixed transfer chosen by the
// colour space (auto and linear: Linear; srgb: Srgb; acescg: AcesCg), so a sample
// value gives the same byte in every frame; half R, G, B under Linear are encoded by
// one table load per sample. The legacy mode stretches each frame's own finite range
// over 0..255, for comparisons with older engines.
//
// The part read is the first flat part, in file order, with channels named exactly
// "R", "G" and "B"; only its full-resolution level, exactly its data window. What the
// read holds (the RGB8 frame, or the f32 samples and their bytes in the legacy mode,
// the decoded bands and OpenEXR's blocks in flight) is held to the same memory budget
// as PNG and JPEG before anything is allocated. Only a regular file is read; anything
// else is the path's Io error. Thread-safe; never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/color.h"
#include "io/frame.h"
#include "platform/values.h"

namespace tvx {

// A failed image read, by kind.
struct ExrReadError {
  enum Kind : std::uint8_t { Invalid, NotSupported, Io, Cancelled };
  Kind kind = Invalid;
  std::string detail;  // Invalid, NotSupported
  OsError os;          // Io
};

// The two bands of decoded samples that take turns between decoding and conversion to
// RGB8, kept by a reader from frame to frame: fresh ones would cost page faults on every
// frame. One per thread.
class ExrBands {
 public:
  // At least `bytes` bytes for band 0 or 1; what they held before is undefined.
  std::byte* band(int which, std::size_t bytes);

 private:
  std::unique_ptr<std::byte[]> data_[2];
  std::size_t size_[2] = {0, 0};
};

FrameResult<Frame> read_exr(const std::filesystem::path& path, bool legacy_exr_normalize, InputColorSpace color_space);

// read_exr with a reader's buffers: it decodes over the storage of `rgb` without
// clearing it first, so a frame as large as the last one costs no clearing pass (the
// legacy mode makes its bytes afresh), and its bands live in `bands`.
FrameResult<Frame> read_exr(const std::filesystem::path& path, bool legacy_exr_normalize, InputColorSpace color_space,
                            std::vector<std::uint8_t>&& rgb, ExrBands& bands);

// Decode { path, "EXR", message }: "invalid: <detail>", "not supported: <detail>",
// the OS error's own text, or "cancelled".
FrameError decode_error_from_exr(const std::filesystem::path& path, const ExrReadError& error);

// The transfer a frame is read with.
Transfer exr_transfer(bool legacy_exr_normalize, InputColorSpace color_space);

// One byte per sample: ((v - min) / (max - min)) * 255 truncated, over the finite
// samples' range; all zeros when that range is empty, zero or overflows.
std::vector<std::uint8_t> legacy_min_max_stretch(std::span<const float> samples);

}  // namespace tvx
