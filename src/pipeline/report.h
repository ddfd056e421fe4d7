// The banner a run says after loading (its settings and what loading learned) and the
// summary it says after finishing: label lines ("{:<8} {}") handed to Progress::say,
// and RunSummary, the successful result of a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame_types.h"
#include "pipeline/progress.h"
#include "pipeline/run_config.h"
#include "platform/values.h"

namespace tvx {

struct RunSummary {
  std::optional<std::uint32_t> truncated_at;  // absent when the whole range was matted
  TransferStats totals;
  double median_ms = 0;
  double p95_ms = 0;
  double first_ms = 0;
  double total_seconds = 0;
  double read_seconds = 0;  // summed over lanes
  std::size_t lanes = 0;
  double compute_seconds = 0;
  double write_seconds = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  StageTimes stage_times;
  std::uint64_t requested = 0;
  std::uint64_t matted = 0;
};

// "{:<8} {}" said at `level`: the label padded to 8 characters, never cut.
void report_line(Progress& progress, std::uint8_t level, std::string_view label, std::string_view text);

// Each phrase in quoted form, in order.
std::vector<std::string> quoted_concepts(const std::vector<std::string>& concepts);

// What the banner shows beside the run's settings, learned while loading.
struct BannerFacts {
  std::string pattern_display;  // "<prefix>%0<width>d<suffix>"
  std::string format_label;     // "PNG", "JPEG" or "EXR"
  Backend engine_backend = Backend::Null;
  std::string reason;
  std::optional<std::string> model_set_label;  // with the two below, when a set was resolved
  std::filesystem::path vision_encoder;
  std::uint64_t model_bytes = 0;
  std::optional<std::string> sidecar_description;  // MLX engine
  bool features_from_store = false;
  bool new_features_stored = true;    // what was encoded is stored for the next run
  std::vector<std::string> concepts;  // the engine's prompt split into concepts
};

void say_banner(Progress& progress, const RunConfig& config, const BannerFacts& facts);

// The summary lines; `load_seconds` decides the one-time-setup note.
void say_summary(Progress& progress, const RunSummary& summary, double load_seconds);

}  // namespace tvx
