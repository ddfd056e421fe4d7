/*
 * Builds the run's banner and closing summary as label lines, each handed to Progress::say at a
 * level. say_banner combines the settings with BannerFacts gathered while loading. say_summary
 * turns a finished RunSummary's totals into per-frame figures. Neither keeps state between calls.
 */
#include "pipeline/report.h"

#include <algorithm>

#include "pipeline/text_format.h"
#include "platform/text.h"

namespace tvx {

// The label is padded to 8 characters and never cut, then one space follows: "input:" gets two pad
// spaces plus the separator, while the 9-character "concepts:" gets only the separator.
void report_line(Progress& progress, std::uint8_t level, std::string_view label, std::string_view text) {
  std::string line(label);
  if (line.size() < 8) line.append(8 - line.size(), ' ');
  line += ' ';
  line.append(text);
  progress.say(level, line);
}

std::vector<std::string> quoted_concepts(const std::vector<std::string>& concepts) {
  std::vector<std::string> out;
  out.reserve(concepts.size());
  for (const auto& c : concepts) out.push_back(quoted_form(c));
  return out;
}

namespace {

// A resolved model set shows the folder, label, encoder file name and size in decimal megabytes
// with no decimals (250,000,000 bytes reads 250 MB); failing that, a sidecar's description
// replaces the folder; otherwise the folder is marked as having nothing loaded.
std::string models_text(const std::filesystem::path& models, const BannerFacts& f) {
  if (f.model_set_label) {
    return path_text(models) + " (" + *f.model_set_label + " " + path_text(f.vision_encoder.filename()) + ", " +
           fixed(static_cast<double>(f.model_bytes) / 1e6, 0) + " MB)";
  }
  if (f.sidecar_description) return *f.sidecar_description;
  return path_text(models) + " (none loaded)";
}

// The null backend is tested first, so its phrase wins whatever the store flags say; reading from
// the store outranks storing new features.
std::string prompt_source_text(const BannerFacts& f) {
  if (f.engine_backend == Backend::Null) return "not used: the null backend neither encodes nor reads prompt features";
  if (f.features_from_store) return "features read from prompts/, text encoder not loaded";
  if (f.new_features_stored) return "encoded by the text encoder, and stored for next time";
  return "encoded by the text encoder";
}

}  // namespace

void say_banner(Progress& progress, const RunConfig& c, const BannerFacts& f) {
  const EngineOptions& engine = c.engine;
  // The pattern and the prefix are parts of file names, shown as paths are.
  report_line(progress, 2,
              "input:", path_text(c.video) + " (" + one_line_text(f.pattern_display) + ", " + f.format_label + ")");
  report_line(progress, 2, "output:", path_text(c.outputdir) + " (" + one_line_text(c.wprefix) + "%05d.png)");
  report_line(progress, 1, "models:", models_text(engine.models_dir, f));
  report_line(progress, 1, "engine:", std::string(name_of(f.engine_backend)) + " (" + f.reason + ")");
  // The test reads the configured backend in c.engine, not the backend the engine opened with.
  if (engine.backend != Backend::Mlx && engine.backend != Backend::CoreMl)
    report_line(progress, 2, "cache:", path_text(engine.engine_cache_dir));
  report_line(progress, 1, "prompt:", quoted_form(engine.text_prompt) + " (" + prompt_source_text(f) + ")");
  // One concept already shows as the prompt, so this line appears only for two or more.
  if (f.concepts.size() >= 2)
    report_line(
        progress, 1, "concepts:",
        std::to_string(f.concepts.size()) + " passes, unioned \u2014 " + join(quoted_concepts(f.concepts), ", "));
}

void say_summary(Progress& progress, const RunSummary& s, double load_seconds) {
  // The matted count is held to at least 1, so a run with no mattes prints totals rather than
  // dividing by zero.
  const double n = static_cast<double>(std::max<std::uint64_t>(s.matted, 1));
  constexpr double kMiB = 1024.0 * 1024.0;

  std::string frames = std::to_string(s.matted) + " of " + std::to_string(s.requested) + " matted";
  if (s.truncated_at) frames += " (input truncated at " + frame5(*s.truncated_at) + ")";
  frames += ", median " + fixed(s.median_ms, 1) + " ms/frame (compute " + fixed(s.compute_seconds, 1) + "s, read " +
            fixed(s.read_seconds, 1) + "s";
  // read_seconds is summed over lanes, so it is divided by the lane count to give wall time: 12 s
  // over 3 lanes is 4 s of clock.
  if (s.lanes >= 2)
    frames += " across " + std::to_string(s.lanes) + " lanes, so " +
              fixed(s.read_seconds / static_cast<double>(s.lanes), 1) + "s of clock";
  frames += ", write " + fixed(s.write_seconds, 1) + "s)";
  report_line(progress, 1, "frames:", frames);

  const auto& st = s.stage_times;
  if (st.preprocess_s + st.vision_s + st.decode_s + st.postprocess_s > 0) {
    report_line(progress, 1, "stages:",
                "vision " + fixed(st.vision_s * 1000 / n, 1) + " ms, decode " + fixed(st.decode_s * 1000 / n, 1) +
                    " ms, preprocess " + fixed(st.preprocess_s * 1000 / n, 1) + " ms, postprocess " +
                    fixed(st.postprocess_s * 1000 / n, 1) + " ms per frame");
  }

  const auto& t = s.totals;
  // Both transfer lines are skipped when the engine counted no input bytes.
  if (t.input_bytes != 0) {
    const double input = static_cast<double>(t.input_bytes);
    const double fpn = static_cast<double>(t.fpn_bytes);
    const double masks = static_cast<double>(t.mask_bytes);
    const double host_bytes = static_cast<double>(t.host_copy_bytes);
    report_line(progress, 2, "bus:",
                fixed(input / 1e6 / n, 1) + " MB in " +
                    (t.input_in_place ? "(read where it lies)" : "(written straight to the device)") + ", " +
                    fixed(fpn / 1e6 / n, 1) + " MB fpn handed to the decoder in place, " + fixed(masks / 1e6 / n, 2) +
                    " MB masks out per frame; " + fixed(host_bytes / 1e6 / n, 1) + " MB copied host-to-host, costing " +
                    fixed(t.host_copy_s * 1000 / n, 1) + " ms");
    report_line(progress, 2, "copies:",
                "input " + fixed(t.input_copy_s * 1000 / n, 1) + " ms, fpn extract " +
                    fixed(t.fpn_extract_s * 1000 / n, 1) + " ms, fpn rebuild " + fixed(t.fpn_rebuild_s * 1000 / n, 1) +
                    " ms, masks " + fixed(t.masks_copy_s * 1000 / n, 1) + " ms; sessions: vision run " +
                    fixed(t.vision_run_s * 1000 / n, 1) + " ms, decoder run " + fixed(t.decoder_run_s * 1000 / n, 1) +
                    " ms");
  }

  const double read_mib = static_cast<double>(s.bytes_read) / kMiB;
  // Rate uses the same wall time: 600 MiB with 12 s over 3 lanes is 150 MB/s; no read time gives
  // 0, and 0 lanes count as 1.
  const double rate =
      s.read_seconds > 0 ? read_mib / (s.read_seconds / static_cast<double>(std::max<std::size_t>(s.lanes, 1))) : 0.0;
  report_line(progress, 2, "timing:",
              "p95 " + fixed(s.p95_ms, 1) + " ms, first " + fixed(s.first_ms, 1) + " ms, " + fixed(read_mib, 0) +
                  " MB read at " + fixed(rate, 0) + " MB/s, " + fixed(static_cast<double>(s.bytes_written) / kMiB, 0) +
                  " MB written");

  // The setup note needs both tests: in a 100 s run a 40 s load passes (40 > 30 and 40 > 20), a 25
  // s load does not.
  std::string total = fixed(s.total_seconds, 1) + "s \u2014 " + std::to_string(s.matted) + " of " +
                      std::to_string(s.requested) + " mattes written";
  // Loading cached engines takes seconds and building them minutes: a load past 30 s
  // that is a fifth of the run or more is named, so the next run's time is not misread.
  if (load_seconds > 30.0 && load_seconds > 0.2 * s.total_seconds)
    total += " (" + format_duration(load_seconds) + " of that was one-time setup for this machine)";
  report_line(progress, 1, "total:", total);
}

}  // namespace tvx
