#include "processing/postprocess.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "platform/saturating.h"
#include "processing/plate_rows.h"
#include "processing/resample.h"

namespace tvx {
namespace {

// 1 / (exp(-x) + 1), in this order.
float sigmoid(float x) {
  const float e = std::exp(-x);
  const float d = e + 1.0f;
  return 1.0f / d;
}

EngineError shape(std::string text) { return EngineError{EngineError::Shape{std::move(text)}}; }

std::string dims(std::size_t a, std::size_t b) { return std::to_string(a) + "x" + std::to_string(b); }

// out = a * b; false when the product does not fit in 64 bits.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

TapRule tap_rule(EdgeFilter edge, std::size_t in, std::size_t out) {
  return edge == EdgeFilter::Bicubic ? TapRule::bicubic(in, out) : TapRule::bilinear(in, out);
}

std::size_t edge_taps(EdgeFilter edge) { return edge == EdgeFilter::Bicubic ? 4 : 2; }

// The column taps of plate columns [first, first + n) laid out flat: tap k of strip
// column i at [k * n + i]; the weights are followed by the padding the column kernel
// reads.
struct FlatTaps {
  std::size_t k = 0;
  std::size_t out = 0;
  std::vector<std::size_t> index;
  std::vector<float> weight;

  FlatTaps(const TapRule& rule, std::size_t first, std::size_t n)
      : k(rule.tap_count()), out(n), index(k * n), weight(k * n + plate_rows::kColumnPadding, 0.0f) {
    std::size_t at_index[TapRule::kMaxTaps];
    float at_weight[TapRule::kMaxTaps];
    for (std::size_t i = 0; i < n; ++i) {
      rule.at(first + i, at_index, at_weight);
      for (std::size_t t = 0; t < k; ++t) {
        index[t * n + i] = at_index[t];
        weight[t * n + i] = at_weight[t];
      }
    }
  }
};

// What every band of a strip reads, checked and built once per strip.
struct Resampling {
  std::span<const float> mask_logits;
  std::size_t grid_w = 0;
  std::size_t plane_len = 0;  // grid_h * grid_w
  std::span<const SelectedInstance> selected;
  const TapRule& rows;  // of every plate row, computed as each is made
  std::size_t height = 0;
  std::size_t first_column = 0;  // of the strip
  FlatTaps cols;
  std::vector<plate_rows::ColumnRun> runs;  // of cols
  bool wide = false;                        // eight lanes
  bool bounds = false;                      // blended rows keep block bounds

  std::size_t taps() const { return cols.k; }
  const float* plane(std::size_t s) const { return mask_logits.data() + selected[s].plane * plane_len; }
};

// The column-blended grid rows of every selected instance that the current plate row
// reads, with their block bounds when those are wanted. Plate rows read
// non-decreasing, contiguous runs of grid rows, so one slot per row tap and instance
// holds them and every grid row is blended once per instance and band.
class BlendedRows {
 public:
  explicit BlendedRows(const Resampling& rs)
      : rs_(rs),
        k_(rs.taps()),
        width_(rs.cols.out),
        stride_(width_ + plate_rows::kColumnPadding),
        blocks_(rs.bounds ? plate_rows::padded_blocks(width_) : 0),
        data_(rs.selected.size() * k_ * stride_),
        lo_(rs.selected.size() * k_ * blocks_, std::numeric_limits<float>::quiet_NaN()),
        hi_(rs.selected.size() * k_ * blocks_, std::numeric_limits<float>::quiet_NaN()),
        tags_(rs.selected.size() * k_, kNone) {}

  // The slot holding grid row g of instance s; never evicts a row in `needed` (the
  // plate row's k rows).
  std::size_t slot(std::size_t s, std::size_t g, const std::size_t* needed) {
    const std::size_t first = s * k_;
    std::size_t victim = k_;
    for (std::size_t k = 0; k < k_; ++k) {
      if (tags_[first + k] == g) return first + k;
      if (victim == k_ && !contains(needed, tags_[first + k])) victim = k;
    }
    // At most k distinct rows are needed and g is not cached, so a victim exists.
    const std::size_t at = first + victim;
    plate_rows::blend_columns(rs_.wide, k_, rs_.plane(s) + g * rs_.grid_w, rs_.cols.weight.data(), width_, rs_.runs,
                              values(at));
    if (blocks_ > 0) plate_rows::block_bounds(rs_.wide, values(at), width_, lo(at), hi(at));
    tags_[at] = g;
    return at;
  }

  float* values(std::size_t at) { return data_.data() + at * stride_; }
  float* lo(std::size_t at) { return lo_.data() + at * blocks_; }
  float* hi(std::size_t at) { return hi_.data() + at * blocks_; }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  bool contains(const std::size_t* needed, std::size_t tag) const {
    for (std::size_t k = 0; k < k_; ++k)
      if (needed[k] == tag) return true;
    return false;
  }

  const Resampling& rs_;
  std::size_t k_;
  std::size_t width_;
  std::size_t stride_;  // a row and the padding the column kernel writes
  std::size_t blocks_;
  std::vector<float> data_;
  std::vector<float> lo_;
  std::vector<float> hi_;
  std::vector<std::size_t> tags_;
};

// Calls emit(y, first_column, n, rows) for every plate row y in [first, last), rows
// being the blended grid rows and weights the strip's n columns of that plate row
// read. Only the grid rows these plate rows read are blended.
template <class Emit>
void unite_rows(const Resampling& rs, std::size_t first, std::size_t last, Emit& emit) {
  const std::size_t k = rs.taps();
  const std::size_t instances = rs.selected.size();
  BlendedRows blended(rs);
  std::vector<const float*> values(instances * k), lo(instances * k), hi(instances * k);
  std::vector<std::uint8_t> scratch(rs.bounds ? plate_rows::padded_blocks(rs.cols.out) : 0);
  for (std::size_t y = first; y < last; ++y) {
    std::size_t needed[TapRule::kMaxTaps];
    float weights[TapRule::kMaxTaps];
    rs.rows.at(y, needed, weights);
    for (std::size_t s = 0; s < instances; ++s) {
      for (std::size_t r = 0; r < k; ++r) {
        const std::size_t at = blended.slot(s, needed[r], needed);
        values[s * k + r] = blended.values(at);
        lo[s * k + r] = blended.lo(at);
        hi[s * k + r] = blended.hi(at);
      }
    }
    emit(y, rs.first_column, rs.cols.out,
         plate_rows::RowTaps{values.data(), lo.data(), hi.data(), weights, instances, scratch.data()});
  }
}

// Bands per thread: enough to even out threads that start late, few enough that the
// grid rows blended again at band edges stay a small share.
constexpr std::size_t kBandsPerThread = 2;

// Runs unite_rows over every plate row of the strip, in bands on the pool's threads
// when there is one. Every row is computed the same way in any band, so the bytes do
// not depend on the split.
template <class Emit>
void unite_bands(const Resampling& rs, WorkerPool* pool, Emit& emit) {
  const std::size_t height = rs.height;
  const std::size_t threads = pool ? pool->threads() : 1;
  const std::size_t bands = std::min(height, threads > 1 ? threads * kBandsPerThread : 1);
  if (bands <= 1) {
    unite_rows(rs, 0, height, emit);
    return;
  }
  pool->run(bands, [&](std::size_t band) { unite_rows(rs, band * height / bands, (band + 1) * height / bands, emit); });
}

// Checks what the resampling reads and runs it with the taps of the edge filter, a
// strip of columns at a time. Every column is computed the same way in any strip.
template <class Emit>
std::optional<EngineError> unite(std::span<const float> mask_logits, std::size_t grid_h, std::size_t grid_w,
                                 std::span<const SelectedInstance> selected, std::uint32_t width, std::uint32_t height,
                                 EdgeFilter edge, const ResampleRun& run, bool bounds, Emit&& emit) {
  std::size_t plane_len = 0;
  if (grid_h == 0 || grid_w == 0 || !checked_mul(grid_h, grid_w, plane_len)) {
    return shape("a " + dims(grid_w, grid_h) + " mask grid cannot be resampled");
  }
  for (const SelectedInstance& inst : selected) {
    std::size_t end = 0;
    if (inst.plane + 1 == 0 || !checked_mul(inst.plane + 1, plane_len, end) || end > mask_logits.size()) {
      return shape("mask plane " + std::to_string(inst.plane) + " of " + dims(grid_w, grid_h) + " lies outside " +
                   std::to_string(mask_logits.size()) + " mask logits");
    }
  }
  if (width == 0 || height == 0) return std::nullopt;
  const TapRule rows = tap_rule(edge, grid_h, height);
  const TapRule cols = tap_rule(edge, grid_w, width);
  const std::size_t k = edge_taps(edge);
  const std::size_t threads = run.pool ? run.pool->threads() : 1;
  const std::size_t strip = column_strip(width, selected.size(), k, bounds, threads);
  for (std::size_t first = 0; first < width; first += strip) {
    FlatTaps flat(cols, first, std::min<std::size_t>(strip, width - first));
    std::vector<plate_rows::ColumnRun> runs = plate_rows::column_runs(flat.index.data(), flat.k, flat.out);
    const Resampling rs{mask_logits, grid_w, plane_len,       selected,        rows,
                        height,      first,  std::move(flat), std::move(runs), plate_rows::wide_lanes(run.lanes),
                        bounds};
    unite_bands(rs, run.pool, emit);
  }
  return std::nullopt;
}

std::uint8_t clamped_byte(float v) {
  // v is already within [0, 255] or NaN; truncation toward zero, NaN to 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

std::uint64_t blended_rows_bytes(std::size_t columns, std::size_t instances, std::size_t taps, bool bounds) {
  const std::uint64_t slots = mul_sat(instances, taps);
  // Per slot: the row with its padding, a tag and three row pointers.
  std::uint64_t per_slot = add_sat(mul_sat(columns + plate_rows::kColumnPadding, sizeof(float)),
                                   sizeof(std::size_t) + 3 * sizeof(const float*));
  std::uint64_t scratch = 0;
  if (bounds) {
    const std::uint64_t blocks = plate_rows::padded_blocks(columns);
    per_slot = add_sat(per_slot, blocks * 2 * sizeof(float));
    scratch = blocks;
  }
  return add_sat(mul_sat(slots, per_slot), scratch);
}

std::uint64_t strip_tables_bytes(std::size_t columns, std::size_t taps) {
  const std::uint64_t per_column = taps * (sizeof(std::size_t) + sizeof(float)) + sizeof(plate_rows::ColumnRun);
  return add_sat(mul_sat(columns, per_column), plate_rows::kColumnPadding * sizeof(float));
}

std::size_t column_strip(std::size_t width, std::size_t instances, std::size_t taps, bool bounds, std::size_t bands) {
  const std::size_t kept = std::max<std::size_t>(instances, 1);
  const std::size_t at_once = std::max<std::size_t>(bands, 1);
  const auto fits = [&](std::size_t columns) {
    const std::uint64_t rows = mul_sat(at_once, blended_rows_bytes(columns, kept, taps, bounds));
    return add_sat(rows, strip_tables_bytes(columns, taps)) <= kPostprocessBudget;
  };
  const std::size_t most = std::min(width, kMaxStripColumns);
  if (fits(most)) return most;
  // The bytes grow with the columns: the largest whole number of blocks that fits.
  std::size_t lo = 1;  // blocks; kept even when it does not fit
  std::size_t hi = most / plate_rows::kBlock;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid * plate_rows::kBlock)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return std::min(width, lo * plate_rows::kBlock);
}

std::uint8_t logit_byte(float x) {
  const float e = std::exp(-x);
  const float d = e + 1.0f;
  const float s = 1.0f / d;
  float v = s * 255.0f;
  v = v + 0.5f;
  v = 0.0f > v ? 0.0f : v;
  v = 255.0f < v ? 255.0f : v;
  return clamped_byte(v);
}

std::array<float, 255> build_logit_thresholds() {
  std::array<float, 255> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Every threshold lies within about +-6.3 (the logits of 0.5/255 and 254.5/255):
    // +-40 brackets them all, and the halving stops when no float lies between.
    float lo = -40.0f;
    float hi = 40.0f;
    for (;;) {
      const float mid = (lo + hi) * 0.5f;
      if (mid <= lo || mid >= hi) break;
      if (logit_byte(mid) > i) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    table[i] = hi;
  }
  return table;
}

const std::array<float, 255>& LogitThresholdTable::table() const {
  static const std::array<float, 255> built = build_logit_thresholds();
  return built;
}

std::uint8_t quantise_logit(float m) {
  const std::array<float, 255>& t = LOGIT_THRESHOLDS.table();
  std::size_t b = t[127] <= m ? 127 : 0;
  for (std::size_t step = 64; step >= 1; step /= 2) b += t[b + step] <= m ? step : 0;
  return static_cast<std::uint8_t>(b + (t[b] <= m ? 1 : 0));
}

std::vector<std::pair<std::size_t, float>> select_instances(std::span<const float> instance_logits, float presence,
                                                            float threshold) {
  std::vector<std::pair<std::size_t, float>> kept;
  const float p = sigmoid(presence);
  for (std::size_t i = 0; i < instance_logits.size(); ++i) {
    float s = sigmoid(instance_logits[i]);
    s = s * p;
    if (s >= threshold) kept.emplace_back(i, s);
  }
  return kept;
}

std::vector<SelectedInstance> kept_instances(const FrameOutput& output, float threshold) {
  std::vector<SelectedInstance> kept;
  const std::size_t concepts = output.presence_logits.size();
  const std::size_t n = output.instance_logits.size() / (concepts > 1 ? concepts : 1);
  const std::span<const float> logits(output.instance_logits);
  for (std::size_t c = 0; c < concepts; ++c) {
    for (const auto& [i, score] : select_instances(logits.subspan(c * n, n), output.presence_logits[c], threshold)) {
      kept.push_back(SelectedInstance{c * n + i, score});
    }
  }
  return kept;
}

namespace {

// The matte bytes into `bytes`, resized to width * height; a buffer of that size is
// reused as it is, since every byte is written.
std::optional<EngineError> matte_into(const ResampleRun& run, std::span<const float> mask_logits, std::size_t grid_h,
                                      std::size_t grid_w, std::span<const SelectedInstance> selected,
                                      std::uint32_t width, std::uint32_t height, const PostProcessSettings& settings,
                                      std::vector<std::uint8_t>& bytes) {
  const std::size_t pixels = std::size_t{width} * height;
  if (selected.empty()) {
    bytes.assign(pixels, 0);
    return std::nullopt;
  }
  bytes.resize(pixels);
  const bool wide = plate_rows::wide_lanes(run.lanes);
  const std::size_t k = edge_taps(settings.edge);
  const plate_rows::ByteRule rule(settings.alpha_gain);
  return unite(mask_logits, grid_h, grid_w, selected, width, height, settings.edge, run, rule.settles,
               [&](std::size_t y, std::size_t x, std::size_t n, const plate_rows::RowTaps& rows) {
                 plate_rows::matte_row(wide, k, rows, rule, bytes.data() + y * width + x, n);
               });
}

std::optional<EngineError> postprocess_on(const ResampleRun& run, const FrameOutput& output,
                                          const PostProcessSettings& settings, std::uint32_t width,
                                          std::uint32_t height, Matte& matte) {
  if (output.device_matte) {
    const Matte& dm = *output.device_matte;
    if (dm.pixels.size() != std::uint64_t{dm.width} * dm.height) {
      return shape("a " + dims(dm.width, dm.height) + " device matte holds " + std::to_string(dm.pixels.size()) +
                   " bytes");
    }
    matte.pixels.assign(dm.pixels.begin(), dm.pixels.end());
    matte.width = dm.width;
    matte.height = dm.height;
    return std::nullopt;
  }
  std::size_t plane_len = 0;
  std::size_t needed = 0;
  if (!checked_mul(output.grid_h, output.grid_w, plane_len) ||
      !checked_mul(output.instance_logits.size(), plane_len, needed) || output.mask_logits.size() < needed) {
    return shape(std::to_string(output.mask_logits.size()) + " mask logits cannot hold " +
                 std::to_string(output.instance_logits.size()) + " planes of " + dims(output.grid_w, output.grid_h));
  }
  const std::vector<SelectedInstance> kept = kept_instances(output, settings.threshold);
  if (auto error = matte_into(run, output.mask_logits, output.grid_h, output.grid_w, kept, width, height, settings,
                              matte.pixels)) {
    return error;
  }
  matte.width = width;
  matte.height = height;
  return std::nullopt;
}

}  // namespace

EngineResult<std::vector<float>> resampled_union(std::span<const float> mask_logits, std::size_t grid_h,
                                                 std::size_t grid_w, std::span<const SelectedInstance> selected,
                                                 std::uint32_t width, std::uint32_t height, EdgeFilter edge,
                                                 const ResampleRun& run) {
  const std::size_t pixels = std::size_t{width} * height;
  std::vector<float> plate(pixels, -std::numeric_limits<float>::infinity());
  if (selected.empty()) return plate;
  const bool wide = plate_rows::wide_lanes(run.lanes);
  const std::size_t k = edge_taps(edge);
  const auto error = unite(mask_logits, grid_h, grid_w, selected, width, height, edge, run, false,
                           [&](std::size_t y, std::size_t x, std::size_t n, const plate_rows::RowTaps& rows) {
                             plate_rows::unite_row(wide, k, rows, plate.data() + y * width + x, n);
                           });
  if (error) return fail(*error);
  return plate;
}

EngineResult<std::vector<std::uint8_t>> masks_to_matte(std::span<const float> mask_logits, std::size_t grid_h,
                                                       std::size_t grid_w, std::span<const SelectedInstance> selected,
                                                       std::uint32_t width, std::uint32_t height,
                                                       const PostProcessSettings& settings, const ResampleRun& run) {
  std::vector<std::uint8_t> bytes;
  const auto error = matte_into(run, mask_logits, grid_h, grid_w, selected, width, height, settings, bytes);
  if (error) return fail(*error);
  return bytes;
}

EngineResult<Matte> postprocess_to_matte(const FrameOutput& output, const PostProcessSettings& settings,
                                         std::uint32_t width, std::uint32_t height) {
  Matte matte;
  if (auto error = postprocess_on({}, output, settings, width, height, matte)) return fail(*error);
  return matte;
}

EngineResult<void> postprocess_into(const FrameOutput& output, const PostProcessSettings& settings, std::uint32_t width,
                                    std::uint32_t height, WorkerPool& pool, Matte& matte) {
  const ResampleRun run{&pool};
  if (auto error = postprocess_on(run, output, settings, width, height, matte)) return fail(*error);
  return {};
}

}  // namespace tvx
