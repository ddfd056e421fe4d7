// The records that cross the engine boundary once per frame: FrameInput (lent to
// the engine), FrameOutput (returned to the writer) and FrameStats (per frame, and
// the engine's running totals).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tvx {

// SAM 3's vision encoder takes square images of this side.
inline constexpr std::uint32_t kModelSide = 1008;
inline constexpr std::size_t kModelInputLen = std::size_t{3} * kModelSide * kModelSide;  // 3,048,192

// An 8-bit grayscale matte, row-major, 0 transparent to 255 opaque.
struct Matte {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a frame moved between the engine's stages. The host copy figures count only
// copies from one host buffer into another that the engine itself makes: a tensor
// the runtime reads or writes where it lies is counted in its stage's bytes, not there.
struct TransferStats {
  std::uint64_t input_bytes = 0;  // the model input (or the RGB8 frame) the vision encoder took
  double input_copy_s = 0;
  double vision_run_s = 0;
  std::uint64_t fpn_bytes = 0;  // vision features the decoder took where the vision encoder left them
  double fpn_extract_s = 0;
  double fpn_rebuild_s = 0;
  double decoder_run_s = 0;
  std::uint64_t mask_bytes = 0;  // candidates, or the finished matte, taken out of the runtime
  double masks_copy_s = 0;
  std::uint64_t host_copy_bytes = 0;
  double host_copy_s = 0;
  bool input_in_place = false;  // the runtime read the input in host memory, where it lay
};

struct StageTimes {
  double preprocess_s = 0;
  double vision_s = 0;
  double decode_s = 0;
  double postprocess_s = 0;
};

struct FrameStats {
  TransferStats transfer;
  StageTimes stages;

  // Adds one frame into running totals: counts and times summed, input_in_place OR-ed.
  void add(const FrameStats& frame);
};

struct FrameInput {
  enum class Kind { Resized, Pixels };
  Kind kind = Kind::Resized;
  std::vector<float> resized;        // Resized: kModelInputLen values, planar R, G, B
  std::vector<std::uint8_t> pixels;  // Pixels: width * height * 3 RGB8 bytes
  double preprocess_s = 0;           // 0 for Pixels
  std::uint32_t width = 0;           // source frame size in both kinds
  std::uint32_t height = 0;

  static FrameInput make_resized(std::vector<float> data, double preprocess_s, std::uint32_t w, std::uint32_t h) {
    FrameInput in;
    in.kind = Kind::Resized;
    in.resized = std::move(data);
    in.preprocess_s = preprocess_s;
    in.width = w;
    in.height = h;
    return in;
  }
  static FrameInput make_pixels(std::vector<std::uint8_t> data, std::uint32_t w, std::uint32_t h) {
    FrameInput in;
    in.kind = Kind::Pixels;
    in.pixels = std::move(data);
    in.width = w;
    in.height = h;
    return in;
  }
};

struct FrameOutput {
  std::vector<float> mask_logits;      // planes of grid_h * grid_w, one per instance
  std::vector<float> instance_logits;  // concept c owns [c*n, (c+1)*n)
  std::vector<float> presence_logits;  // one per concept
  std::optional<Matte> device_matte;   // present: candidates are empty
  TransferStats transfer;
  std::uint64_t grid_h = 0;
  std::uint64_t grid_w = 0;
  StageTimes stages;

  FrameStats stats() const { return FrameStats{transfer, stages}; }
};

}  // namespace tvx
