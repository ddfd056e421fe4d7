#include "pipeline/run.h"

#include <limits.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "engine/concepts.h"
#include "io/frame.h"
#include "io/matte_png.h"
#include "io/pattern.h"
#include "pipeline/frame_plan.h"
#include "pipeline/loading.h"
#include "pipeline/matte_stage.h"
#include "pipeline/text_format.h"
#include "platform/clock.h"
#include "platform/own_temp_file.h"
#include "platform/text.h"
#include "runtime/engine_cache.h"

namespace tvx {

namespace {

using Clock = std::chrono::steady_clock;

// 0 when a file can be made in `dir`, else the errno: a folder that refuses the mattes
// is said before the models load, not minutes later at the first matte.
int file_creation_error(const std::filesystem::path& dir) {
  auto probe = OwnTempFile::create([&](int) { return dir / ("." + temp_name_token() + ".probe"); });
  return probe ? 0 : probe.error().error;  // the probe is removed as it goes
}

}  // namespace

EngineOptions engine_options_for(const RunConfig& c) {
  EngineOptions o;
  o.models_dir = c.models;
  o.engine_cache_dir = c.enginecache;
  o.text_prompt = c.text_prompt;
  o.alpha_gain = c.alpha_gain;
  o.edge = c.edge;
  o.threads = c.threads;
  o.threshold = c.threshold;
  o.allow_unknown_words = c.allow_unknown_words;
  o.precision = c.precision;
  o.backend = c.backend;
  return o;
}

std::size_t lane_count(std::size_t read_lanes, std::size_t planned, InputColorSpace color_space,
                       std::optional<std::size_t> processors) {
  std::size_t wanted = read_lanes;
  if (wanted == 0) {
    if (!processors) {
      wanted = 1;
    } else {
      const std::size_t p = *processors == 0 ? 1 : *processors;
      wanted = std::clamp<std::size_t>(p > 2 ? p - 2 : 0, 1, 3);
    }
  }
  std::size_t n = std::min(planned, wanted);
  if (read_lanes == 0 && color_space == InputColorSpace::AcesCg && planned >= 2) ++n;
  return n;
}

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hc = std::thread::hardware_concurrency();
  if (hc == 0) return std::nullopt;
  return hc;
}

Result<RunSummary, ErrorChain> run(const RunConfig& config, Progress& progress, const RunDeps& deps) {
  const EngineOpener open = deps.open_engine ? deps.open_engine : default_engine_opener();
  const ThreadStarter start_thread = deps.start_thread ? deps.start_thread : default_thread_starter();

  // Stage 1: load.
  const auto run_start = Clock::now();
  progress.begin_stage(1, 3, "load");
  const auto load_start = Clock::now();

  auto pattern = Pattern::parse(config.prefix);
  if (!pattern)
    return fail(ErrorChain(std::move(pattern.error()))
                    .context("-p " + quoted_form(config.prefix) + " is not a usable frame pattern"));
  const std::string ext = pattern->extension();
  const auto format = Format::from_extension(ext);
  if (!format)
    return fail(ErrorChain("-p " + quoted_form(config.prefix) + " names a " + quoted_form(ext) +
                           " sequence; expected .png, .jpg or .exr"));

  // A prefix may put the mattes in a folder below the output folder: that folder is
  // the one that must take them.
  const std::filesystem::path matte_name = matte_file_name(config.wprefix, config.start_frame);
  const std::filesystem::path matte_dir =
      matte_name.has_parent_path() ? (config.outputdir / matte_name).parent_path() : config.outputdir;
  {
    std::error_code ec;
    std::filesystem::create_directories(config.outputdir, ec);
    if (ec)
      return fail(ErrorChain(OsError::from_errno(ec.value()))
                      .context("--outputdir " + path_text(config.outputdir) + " could not be created"));
    if (const int error = file_creation_error(matte_dir); error != 0)
      return fail(ErrorChain(OsError::from_errno(error))
                      .context(matte_name.has_parent_path()
                                   ? "the mattes' folder " + path_text(matte_dir) + " is not writable"
                                   : "--outputdir " + path_text(config.outputdir) + " is not writable"));
  }

  auto planned =
      plan_frames(config.video, *pattern, config.outputdir, config.wprefix, config.start_frame, config.end_frame);
  if (!planned) return fail(ErrorChain(std::move(planned.error())));
  const FramePlan& plan = *planned;
  // The folder takes files, but not names past its limit: said now, not at the first matte.
  const std::size_t name_max = name_max_in(matte_dir);
  if (auto overlong = overlong_matte_name(plan.jobs, name_max))
    return fail(ErrorChain("matte " + path_text(overlong->matte) + " has a name of " + std::to_string(overlong->bytes) +
                           " bytes, longer than the " + std::to_string(name_max) +
                           " bytes its folder allows; choose a shorter --wprefix"));
  const auto temp_path_of = [&, token = temp_name_token()](const std::filesystem::path& matte) {
    return matte_temp_path(matte, token, name_max);
  };
  if (auto overlong = overlong_matte_path(plan.jobs, temp_path_of, PATH_MAX))
    return fail(ErrorChain("matte " + path_text(overlong->matte) + " has a path of " + std::to_string(overlong->bytes) +
                           " bytes, longer than the " + std::to_string(overlong->max_bytes) +
                           " bytes the system takes for a matte's path; choose a shorter --outputdir or --wprefix"));
  if (auto clash = matte_over_input(plan.jobs))
    return fail(ErrorChain("matte " + path_text(clash->matte) + " would overwrite input frame " +
                           path_text(clash->input) + " (the same file); choose another --outputdir or --wprefix"));

  // Engines are built only where TensorRT can run; elsewhere talk of them is untrue.
  const auto tensorrt_usable = deps.tensorrt_usable ? deps.tensorrt_usable : default_tensorrt_check();
  const bool may_build = may_build_engines(config.backend) && tensorrt_usable(config);
  if (may_build && !has_cached_engines(config.enginecache)) progress.say(1, first_run_notice());

  EngineOptions options = engine_options_for(config);
  {
    auto vocab = deps.check_vocabulary ? deps.check_vocabulary(options) : default_vocabulary_check()(options);
    if (!vocab) return fail(ErrorChain(std::move(vocab.error())));
  }

  OneTimeWork work;
  work.engines_to_build = may_build && !has_cached_engines(config.enginecache);
  // The null backend encodes nothing: it has no encoding to announce.
  work.new_concepts = config.backend == Backend::Null ? 0 : count_new_concepts(options);
  if (auto expect = expect_text(work)) report_line(progress, 1, "expect:", *expect);

  auto loaded = load_with_notices(open, std::move(options), work, progress, start_thread, deps.loading_clock);
  if (!loaded) return fail(std::move(loaded.error()));
  std::unique_ptr<EnginePort> engine = std::move(*loaded);

  {
    BannerFacts f;
    f.video = config.video;
    f.pattern_display = pattern->display();
    f.format_label = format->label();
    f.outputdir = config.outputdir;
    f.wprefix = config.wprefix;
    f.models = config.models;
    f.enginecache = config.enginecache;
    f.requested_backend = config.backend;
    f.engine_backend = engine->backend();
    f.reason = engine->reason();
    if (auto set = engine->model_set()) {
      f.model_set_label = set->label;
      f.vision_encoder = set->vision_encoder;
      f.model_bytes = set->bytes;
    }
    f.sidecar_description = engine->sidecar_description();
    f.text_prompt = config.text_prompt;
    f.features_from_store = engine->features_from_store();
    f.new_features_stored = engine->new_features_stored();
    f.concepts = split_concepts(engine->options().text_prompt);
    say_banner(progress, f);
  }
  if (engine->backend() == Backend::Null)
    progress.warn(
        "the null backend writes constant mid-grey, not a matte \u2014 no SAM 3 model is loaded "
        "(PROJECTPLAN M3)");
  if (plan.truncated_at) {
    const std::uint32_t m = *plan.truncated_at;
    progress.warn("input frame " + frame5(m) + " is missing; matting " + std::to_string(config.start_frame) + ".." +
                  std::to_string(m - 1) + " instead of the requested " + std::to_string(config.start_frame) + ".." +
                  std::to_string(config.end_frame));
  }
  const double load_seconds = seconds_since(load_start);
  progress.end_stage(1, 3, "load", load_seconds);

  // Stage 2: matte.
  progress.begin_stage(2, 3, "matte");
  const auto matte_start = Clock::now();
  const auto processors = deps.processors ? deps.processors() : available_processors();
  const std::size_t lanes = lane_count(config.read_lanes, plan.jobs.size(), config.inputcolorspace, processors);
  const WriterSettings writer{config.threshold, config.alpha_gain, config.edge, png_thread_count(processors)};
  const MatteStageSettings stage{lanes, config.legacy_exr_normalize, config.inputcolorspace, writer};
  auto piped = run_lanes(plan.jobs, stage, *engine, progress, start_thread);
  if (!piped) return fail(std::move(piped.error()));
  const PipelineStats& stats = *piped;
  progress.end_stage(2, 3, "matte", seconds_since(matte_start));

  // Stage 3: finish.
  progress.begin_stage(3, 3, "finish");
  const auto finish_start = Clock::now();
  auto missing = missing_outputs(plan.jobs);
  if (!missing) return fail(ErrorChain(std::move(missing.error())));
  if (!missing->empty())
    return fail(ErrorChain(std::to_string(missing->size()) + " of " + std::to_string(plan.jobs.size()) +
                           " mattes are not on disk after the run, starting with " +
                           path_text(missing->front()->output_path)));
  progress.end_stage(3, 3, "finish", seconds_since(finish_start));

  RunSummary summary;
  summary.truncated_at = plan.truncated_at;
  const FrameStats totals = engine->totals();
  summary.totals = totals.transfer;
  summary.stage_times = totals.stages;
  const FrameTimeStats times = frame_time_stats(stats.frame_ms);
  summary.median_ms = times.median_ms;
  summary.p95_ms = times.p95_ms;
  summary.first_ms = times.first_ms;
  double compute_ms = 0;
  for (double ms : stats.frame_ms) compute_ms += ms;
  summary.compute_seconds = compute_ms / 1000.0;
  summary.read_seconds = stats.read_seconds;
  summary.write_seconds = stats.write_seconds;
  summary.bytes_read = stats.bytes_read;
  summary.bytes_written = stats.bytes_written;
  summary.lanes = lanes;
  summary.requested = plan.requested;
  summary.matted = plan.jobs.size();
  summary.total_seconds = seconds_since(run_start);
  say_summary(progress, summary, load_seconds);

  engine.reset();
  return summary;
}

}  // namespace tvx
