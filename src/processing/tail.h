// The device post-process of one concept, as two chained in-memory graphs.
// "<post-process tail>" scores the decoder's instances, replaces the planes that
// miss the threshold by -1e30 and keeps the per-cell maximum, "best", at grid
// resolution in device memory. "<matte to plate>" resamples "best" to the plate
// (bilinear or bicubic taps baked in, one axis then the other), applies the alpha
// gain and quantises by round-half-up of sigmoid x 255, the host's byte rule, into
// host bytes. The axis resampled first is the one whose intermediate holds fewer
// values, so that a plate row or column never meets a whole grid axis: the
// graph's tensors stay within a few times the plate's pixels and the grid's cells.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/post_process_settings.h"
#include "platform/values.h"
#include "runtime/device.h"
#include "runtime/graph.h"

namespace tvx {

inline constexpr const char* kPostprocessTailName = "<post-process tail>";
inline constexpr const char* kMatteToPlateName = "<matte to plate>";
inline constexpr float kAbsentLogit = -1e30f;

struct PostprocessTail {
  Ort::Session session{nullptr};
  Ort::IoBinding binding{nullptr};  // "best" bound to the device memory it was built for
  Ort::MemoryInfo best_memory{nullptr};
};

struct MatteToPlate {
  Ort::Session session{nullptr};
  Ort::IoBinding binding{nullptr};   // "matte" bound to host memory
  PostProcessSettings post_process;  // built with its gain and edge filter; the threshold plays no part here
  std::size_t grid_h = 0;
  std::size_t grid_w = 0;
  std::uint32_t plate_width = 0;
  std::uint32_t plate_height = 0;

  // Built for exactly these sizes and the gain and edge filter of `settings`? The gain
  // is compared by bit pattern, so a NaN gain (whose output never changes) does not
  // rebuild the graph every concept.
  bool fits(std::size_t grid_h, std::size_t grid_w, std::uint32_t plate_width, std::uint32_t plate_height,
            const PostProcessSettings& settings) const;
};

// `best_memory`: where "best" is left (the device's memory; the product's "Cuda").
EngineResult<PostprocessTail> build_postprocess_tail(const std::vector<GraphProvider>& providers,
                                                     const Ort::MemoryInfo& best_memory, float threshold);

// Binds "pred_masks", "pred_logits" and "presence_logits" from one decoder run's
// outputs (found by name) and runs; returns "best". Inference on runtime failures
// or when an input is missing among the outputs.
EngineResult<Ort::Value> run_postprocess_tail(PostprocessTail& tail, const std::vector<Ort::Value>& outputs,
                                              const std::vector<std::string>& names);

// Whether the matte-to-plate graph resamples rows first: when plate rows by grid
// columns are no more than grid rows by plate columns (so for every plate wider
// than it is tall, the way it has always been for them).
bool matte_rows_first(std::size_t grid_h, std::size_t grid_w, std::uint32_t plate_width, std::uint32_t plate_height);

// Bytes the matte-to-plate graph takes for a plate, as the runtime holds them at
// most: its tap tables (per plate row and column, each held twice, by us and by the
// graph), three f32 tensors at a time of the first axis's intermediate and then of
// the plate, and the plate's bytes. Saturates instead of wrapping.
std::uint64_t matte_to_plate_bytes(std::size_t grid_h, std::size_t grid_w, std::uint32_t plate_width,
                                   std::uint32_t plate_height, EdgeFilter edge);

// Session "{gw}x{gh} mask to a {pw}x{ph} plate" for a zero size, and "a {pw}x{ph}
// plate needs {n} MiB, over the frame budget of {m} MiB" for one whose
// matte_to_plate_bytes exceed kFrameBudget (postprocess.h), before anything is built.
// Takes the gain and edge filter of `settings`.
EngineResult<MatteToPlate> build_matte_to_plate(const std::vector<GraphProvider>& providers, std::size_t grid_h,
                                                std::size_t grid_w, std::uint32_t plate_width,
                                                std::uint32_t plate_height, const PostProcessSettings& settings);

// plate_height x plate_width bytes, row-major. Inference on runtime failures, or
// when "matte" is not the size the graph was built for.
EngineResult<std::vector<std::uint8_t>> run_matte_to_plate(MatteToPlate& plate, const Ort::Value& best);
// The same, adding to `copy_s` the time spent copying the plate out of the runtime's
// host buffer into the returned bytes.
EngineResult<std::vector<std::uint8_t>> run_matte_to_plate(MatteToPlate& plate, const Ort::Value& best, double& copy_s);

}  // namespace tvx
