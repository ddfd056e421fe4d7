// Host post-process: a frame's decoder candidates to its 8-bit matte at plate size.
// Instances whose score reaches the threshold are resampled from the mask grid to
// the plate (bilinear or bicubic taps of resample.h), united by the per-pixel maximum
// of their logits, scaled by the alpha gain and turned into bytes by counting the
// entries of LOGIT_THRESHOLDS. A matte already made on the device is handed on.
// Strict f32 throughout; the matte-to-plate graph rounds by the same byte rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/frame_types.h"
#include "core/post_process_settings.h"
#include "platform/values.h"
#include "platform/worker_pool.h"

namespace tvx {

// One kept candidate: its global plane index (c * n + i) and its score.
struct SelectedInstance {
  std::size_t plane = 0;
  float score = 0;
};

// Round-half-up of sigmoid(x) * 255, clamped; NaN gives 0.
std::uint8_t logit_byte(float x);

// Entry i is the smallest f32 whose logit_byte exceeds i (ascending, 255 entries).
std::array<float, 255> build_logit_thresholds();

// The process-wide threshold table, built once on first use (thread-safe), then
// read without locks.
struct LogitThresholdTable {
  const std::array<float, 255>& table() const;
  float operator[](std::size_t i) const { return table()[i]; }
  static constexpr std::size_t size() { return 255; }
};
inline constexpr LogitThresholdTable LOGIT_THRESHOLDS{};

// The byte of logit m: how many LOGIT_THRESHOLDS entries are <= m (NaN gives 0).
std::uint8_t quantise_logit(float m);

// The kept instances of one concept: (local index, score) for every instance whose
// sigmoid(logit) * sigmoid(presence) >= threshold, ascending. NaN never passes.
std::vector<std::pair<std::size_t, float>> select_instances(std::span<const float> instance_logits, float presence,
                                                            float threshold);

// Kept candidates of all concepts, ascending by plane. With c concepts the instances
// are split in n = instances / max(c, 1) per concept; leftovers are never looked at.
std::vector<SelectedInstance> kept_instances(const FrameOutput& output, float threshold);

// Lane width of the vector kernels: Widest takes eight lanes where the processor has
// AVX2, else four. Both give the same bits.
enum class LaneWidth : std::uint8_t { Widest, Four };

// How a resampling runs: on the calling thread, or with the plate's rows split over a
// pool the caller owns. Every split gives the same bits.
struct ResampleRun {
  WorkerPool* pool = nullptr;
  LaneWidth lanes = LaneWidth::Widest;
};

// The frame budget: the memory one frame's work takes, whatever the frame's shape,
// beyond the model's own tensors (which the model fixes, not the frame). Its decode
// holds at most kDecodeBudget (io/read.h, 512 MiB), which also keeps its pixels under
// 179 M; its matte is one byte per pixel (at most 171 MiB); the matte writer holds
// the filtered rows compressed, in pieces and then as the file (io/matte_png.h),
// about (width + 1) x height bytes each and the pieces' buffers up to half as much
// again, at most 854 MiB; the post-process holds at most kPostprocessBudget beyond
// the matte. In all about 1600 MiB at most. The post-process never builds a table
// per plate row or column: a plate row's taps are computed when the row is made, and
// the plate is resampled in strips of columns whose tables and blended grid rows,
// for every band at work, fit kPostprocessBudget (a strip of kBlock columns at the
// least, which for thousands of kept instances takes more: then a small part of
// their candidates). The device graphs follow suit: the pre-process head is not
// built for a frame whose tensors would exceed the budget (the host resize takes
// over; preprocess_head.h), and the matte-to-plate graph resamples first the axis
// that keeps its intermediate small and is not built for a plate whose tables and
// tensors would exceed it (tail.h).
inline constexpr std::uint64_t kFrameBudget = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kPostprocessBudget = std::uint64_t{64} << 20;
// Plate columns of a strip at most: bounds the strip's tap tables and column runs.
inline constexpr std::size_t kMaxStripColumns = 65536;

// Bytes one band holds while it resamples a strip of `columns` plate columns:
// `instances` * `taps` blended grid rows and, when `bounds`, their block tables.
std::uint64_t blended_rows_bytes(std::size_t columns, std::size_t instances, std::size_t taps, bool bounds);

// Bytes the strip's own tables take: its column taps, their padding and its column
// runs, shared by the bands.
std::uint64_t strip_tables_bytes(std::size_t columns, std::size_t taps);

// Plate columns resampled together out of `width`: all of them when they fit, else
// the most, a multiple of kBlock, that keep the strip's tables and `bands` blended
// row sets within kPostprocessBudget; never fewer than min(width, kBlock) and never
// more than kMaxStripColumns. `bands` and `instances` count as 1 when 0.
std::size_t column_strip(std::size_t width, std::size_t instances, std::size_t taps, bool bounds, std::size_t bands);

// Per plate pixel, the largest resampled logit over the selected instances
// (-infinity where all are NaN), before the gain; width * height values, row-major.
// Fails with Shape when an instance is selected but the grid is empty or a selected
// plane lies outside `mask_logits`.
EngineResult<std::vector<float>> resampled_union(std::span<const float> mask_logits, std::size_t grid_h,
                                                 std::size_t grid_w, std::span<const SelectedInstance> selected,
                                                 std::uint32_t width, std::uint32_t height, EdgeFilter edge,
                                                 const ResampleRun& run = {});

// width * height matte bytes with the gain and edge filter of `settings` (the
// threshold has already chosen `selected`); all 0 when nothing is selected. Errors as
// resampled_union.
EngineResult<std::vector<std::uint8_t>> masks_to_matte(std::span<const float> mask_logits, std::size_t grid_h,
                                                       std::size_t grid_w, std::span<const SelectedInstance> selected,
                                                       std::uint32_t width, std::uint32_t height,
                                                       const PostProcessSettings& settings,
                                                       const ResampleRun& run = {});

// The frame's matte: a copy of the device matte when there is one (its own size;
// Shape when its bytes do not match that size), else the post-process of the
// candidates at width x height. Fails with Shape when the mask logits hold fewer
// planes than there are instance logits, so a short decoder output never reads out
// of bounds whatever the threshold.
EngineResult<Matte> postprocess_to_matte(const FrameOutput& output, const PostProcessSettings& settings,
                                         std::uint32_t width, std::uint32_t height);

// postprocess_to_matte with the plate's rows split over `pool`, into `matte`: a pixel
// buffer already of the plate's size is reused without being cleared, so a run of
// same-sized frames allocates and clears no matte. Same bytes and errors; on an error
// `matte` holds no meaningful content.
EngineResult<void> postprocess_into(const FrameOutput& output, const PostProcessSettings& settings, std::uint32_t width,
                                    std::uint32_t height, WorkerPool& pool, Matte& matte);

}  // namespace tvx
