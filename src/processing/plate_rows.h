// Vector kernels of the host post-process, one plate row at a time: blending a grid
// row across the plate's columns, the per-block bounds of a blended row, and turning
// the blended rows one plate row reads into united logits or matte bytes. Every
// kernel computes the strict f32 operations of the post-process in their order, four
// lanes at a time on any x86-64 or eight where the processor has AVX2; both give the
// same bits. `taps` is the tap count of the edge filter (2 or 4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "processing/postprocess.h"

namespace tvx::plate_rows {

// Whether the kernels run eight lanes: asked for and the processor has AVX2.
bool wide_lanes(LaneWidth lanes);

// Plate columns [first, first + count) that all read the same grid columns. Enlarging
// gives runs of about plate width / grid width columns, which are blended with the
// source values held in lanes instead of gathered column by column.
struct ColumnRun {
  std::size_t first = 0;
  std::size_t count = 0;
  std::array<std::size_t, 4> index{};
};

// The runs of column taps laid out flat (tap c of column x at index[c * n + x]).
std::vector<ColumnRun> column_runs(const std::size_t* index, std::size_t taps, std::size_t n);

// Floats past the n columns of `out` and of the last weight row that blend_columns
// may read or write (whole vectors); what it writes there means nothing.
inline constexpr std::size_t kColumnPadding = 8;

// out[x] for every plate column x of one grid row `src`: t = 0; t = t + src[column
// index c] * weight[c * n + x], for c in tap order.
void blend_columns(bool wide, std::size_t taps, const float* src, const float* weight, std::size_t n,
                   std::span<const ColumnRun> runs, float* out);

// Plate columns per block: the unit whose bytes may be settled without resampling.
inline constexpr std::size_t kBlock = 64;

// Entries of a row's block tables: its blocks, padded to whole vectors of blocks.
std::size_t padded_blocks(std::size_t width);

// For every block of a blended row t of n values, its least and largest value, both
// NaN when the block holds a NaN, an infinity or a value beyond 1e30 (no bound is
// drawn from such a block). Entries past the last block are left as they are.
void block_bounds(bool wide, const float* t, std::size_t n, float* lo, float* hi);

// What turns united logits into bytes: the number of LOGIT_THRESHOLDS entries at or
// below m * gain.
struct ByteRule {
  float gain = 0;
  float lowest = 0;      // T[0]: below it the byte is 0
  float highest = 0;     // T[254]: at or above it the byte is 255
  bool settles = false;  // whole blocks may be settled from bounds: a finite positive gain

  explicit ByteRule(float gain);
};

// The blended grid rows one plate row reads, at s * taps + r for instance s and row
// tap r, with their block tables (padded with NaN) when the byte rule settles blocks,
// and the plate row's row-tap weights.
struct RowTaps {
  const float* const* values = nullptr;
  const float* const* lo = nullptr;
  const float* const* hi = nullptr;
  const float* weights = nullptr;
  std::size_t instances = 0;
  std::uint8_t* scratch = nullptr;  // padded_blocks(n) bytes the kernel may use
};

// One plate row of united logits: m[x] = the largest v over the instances, starting
// from -infinity, with v = 0; v = v + values[s * taps + r][x] * weights[r] in tap
// order; a NaN v never replaces m.
void unite_row(bool wide, std::size_t taps, const RowTaps& rows, float* m, std::size_t n);

// One plate row of matte bytes: the byte rule applied to the united logits. Blocks
// whose bounds place every instance below the table, or one instance above it, are
// written without being resampled, with the same bytes.
void matte_row(bool wide, std::size_t taps, const RowTaps& rows, const ByteRule& rule, std::uint8_t* out,
               std::size_t n);

}  // namespace tvx::plate_rows
