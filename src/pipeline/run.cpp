#include "pipeline/run.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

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
#include "platform/processors.h"
#include "platform/text.h"
#include "runtime/engine_cache.h"

namespace tvx {

namespace {

using Clock = std::chrono::steady_clock;

// Every service the run uses: the caller's, or the real one where it gave none.
RunDeps with_real_services(RunDeps deps) {
  if (!deps.open_engine) deps.open_engine = default_engine_opener();
  if (!deps.start_thread) deps.start_thread = default_thread_starter();
  if (!deps.processors) deps.processors = [] { return available_processors(); };
  if (!deps.check_vocabulary) deps.check_vocabulary = default_vocabulary_check();
  if (!deps.tensorrt_usable) deps.tensorrt_usable = default_tensorrt_check();
  return deps;
}

// ---- load ------------------------------------------------------------------------------

// The sequence -p names: its file-name pattern and the format its extension says.
struct Sequence {
  Pattern pattern;
  Format format;
};

Result<Sequence, ErrorChain> parse_sequence(const std::string& prefix) {
  auto pattern = Pattern::parse(prefix);
  if (!pattern)
    return fail(
        ErrorChain(std::move(pattern.error())).context("-p " + quoted_form(prefix) + " is not a usable frame pattern"));
  const std::string ext = pattern->extension();
  const auto format = Format::from_extension(ext);
  if (!format)
    return fail(ErrorChain("-p " + quoted_form(prefix) + " names a " + quoted_form(ext) + " sequence; " +
                           std::string(kExpectedFormats)));
  return Sequence{std::move(*pattern), *format};
}

// 0 when a file can be made in `dir`, else the errno.
int file_creation_error(const std::filesystem::path& dir) {
  auto probe =
      OwnTempFile::create([&](int) { return dir / std::string(".").append(temp_name_token()).append(".probe"); });
  return probe ? 0 : probe.error().error;  // the probe is removed as it goes
}

// The folder the mattes go to: a prefix may put them in a folder below the output
// folder, and that folder is the one that must take them.
struct MatteFolder {
  std::filesystem::path dir;
  bool below_output = false;  // named by the prefix
};

MatteFolder matte_folder(const RunConfig& config) {
  const std::filesystem::path matte_name = matte_file_name(config.wprefix, config.start_frame);
  if (!matte_name.has_parent_path()) return {config.outputdir, false};
  return {(config.outputdir / matte_name).parent_path(), true};
}

// Creates the output folder and proves the mattes' folder takes a file: a folder that
// refuses the mattes is said before the models load, not minutes later at the first
// matte.
Result<void, ErrorChain> prepare_output(const RunConfig& config, const MatteFolder& mattes) {
  std::error_code ec;
  std::filesystem::create_directories(config.outputdir, ec);
  if (ec)
    return fail(ErrorChain(OsError::from_errno(ec.value()))
                    .context("--outputdir " + path_text(config.outputdir) + " could not be created"));
  if (const int error = file_creation_error(mattes.dir); error != 0)
    return fail(ErrorChain(OsError::from_errno(error))
                    .context(mattes.below_output ? "the mattes' folder " + path_text(mattes.dir) + " is not writable"
                                                 : "--outputdir " + path_text(config.outputdir) + " is not writable"));
  return {};
}

// The frames to matte; refused when a matte's name or path is longer than the system
// takes, or when a matte would replace an input frame.
Result<FramePlan, ErrorChain> plan_run(const RunConfig& config, const Pattern& pattern,
                                       const std::filesystem::path& matte_dir) {
  auto plan =
      plan_frames(config.video, pattern, config.outputdir, config.wprefix, config.start_frame, config.end_frame);
  if (!plan) return fail(ErrorChain(std::move(plan.error())));
  // The folder takes files, but not names past its limit: said now, not at the first matte.
  const std::size_t name_max = name_max_in(matte_dir);
  if (auto overlong = overlong_matte_name(plan->jobs, name_max))
    return fail(ErrorChain("matte " + path_text(overlong->matte) + " has a name of " + std::to_string(overlong->bytes) +
                           " bytes, longer than the " + std::to_string(name_max) +
                           " bytes its folder allows; choose a shorter --wprefix"));
  const auto temp_path_of = [&, token = temp_name_token()](const std::filesystem::path& matte) {
    return matte_temp_path(matte, token, name_max);
  };
  if (auto overlong = overlong_matte_path(plan->jobs, temp_path_of, PATH_MAX))
    return fail(ErrorChain("matte " + path_text(overlong->matte) + " has a path of " + std::to_string(overlong->bytes) +
                           " bytes, longer than the " + std::to_string(overlong->max_bytes) +
                           " bytes the system takes for a matte's path; choose a shorter --outputdir or --wprefix"));
  if (auto clash = matte_over_input(plan->jobs))
    return fail(ErrorChain("matte " + path_text(clash->matte) + " would overwrite input frame " +
                           path_text(clash->input) + " (the same file); choose another --outputdir or --wprefix"));
  return std::move(*plan);
}

// Checks the prompt's words, says the one-time work to expect, then opens the engine
// while saying what the user waits for.
Result<std::unique_ptr<EnginePort>, ErrorChain> open_engine(const RunConfig& config, Progress& progress,
                                                            const RunDeps& deps) {
  const EngineOptions& options = config.engine;
  OneTimeWork work;
  // Engines are built only where TensorRT can run; elsewhere talk of them is untrue.
  // The cache is looked at once, so the notice and the estimate agree.
  work.engines_to_build = may_build_engines(options.backend) && deps.tensorrt_usable(config) &&
                          !has_cached_engines(options.engine_cache_dir);
  if (work.engines_to_build) progress.say(1, first_run_notice());
  if (auto vocab = deps.check_vocabulary(options); !vocab) return fail(ErrorChain(std::move(vocab.error())));
  // The null backend encodes nothing: it has no encoding to announce.
  work.new_concepts = options.backend == Backend::Null ? 0 : count_new_concepts(options);
  if (auto expect = expect_text(work)) report_line(progress, 1, "expect:", *expect);
  return load_with_notices(deps.open_engine, options, work, progress, deps.start_thread, deps.loading_clock);
}

// What the banner shows beside the settings, as the opened engine tells it.
BannerFacts banner_facts(const Sequence& sequence, const EnginePort& engine) {
  BannerFacts f;
  f.pattern_display = sequence.pattern.display();
  f.format_label = sequence.format.label();
  f.engine_backend = engine.backend();
  f.reason = engine.reason();
  if (auto set = engine.model_set()) {
    f.model_set_label = set->label;
    f.vision_encoder = set->vision_encoder;
    f.model_bytes = set->bytes;
  }
  f.sidecar_description = engine.sidecar_description();
  f.features_from_store = engine.features_from_store();
  f.new_features_stored = engine.new_features_stored();
  f.concepts = split_concepts(engine.options().text_prompt);
  return f;
}

// After the banner: what the run will not do as asked.
void warn_of_shortfalls(const RunConfig& config, const FramePlan& plan, const EnginePort& engine, Progress& progress) {
  if (engine.backend() == Backend::Null)
    progress.warn(
        "the null backend writes constant mid-grey, not a matte \u2014 no SAM 3 model is loaded "
        "(PROJECTPLAN M3)");
  if (plan.truncated_at) {
    const std::uint32_t m = *plan.truncated_at;
    progress.warn("input frame " + frame5(m) + " is missing; matting " + std::to_string(config.start_frame) + ".." +
                  std::to_string(m - 1) + " instead of the requested " + std::to_string(config.start_frame) + ".." +
                  std::to_string(config.end_frame));
  }
}

// What the load stage hands on.
struct Loaded {
  FramePlan plan;
  std::unique_ptr<EnginePort> engine;
  double seconds = 0;
};

// Everything that can fail before the models load is checked first: a bad pattern or
// an unwritable folder costs the user no wait.
Result<Loaded, ErrorChain> load_stage(const RunConfig& config, Progress& progress, const RunDeps& deps) {
  progress.begin_stage(1, 3, "load");
  const auto start = Clock::now();
  auto sequence = parse_sequence(config.prefix);
  if (!sequence) return fail(std::move(sequence.error()));
  const MatteFolder mattes = matte_folder(config);
  if (auto prepared = prepare_output(config, mattes); !prepared) return fail(std::move(prepared.error()));
  auto plan = plan_run(config, sequence->pattern, mattes.dir);
  if (!plan) return fail(std::move(plan.error()));
  auto engine = open_engine(config, progress, deps);
  if (!engine) return fail(std::move(engine.error()));
  say_banner(progress, config, banner_facts(*sequence, **engine));
  warn_of_shortfalls(config, *plan, **engine, progress);
  Loaded loaded{std::move(*plan), std::move(*engine), seconds_since(start)};
  progress.end_stage(1, 3, "load", loaded.seconds);
  return loaded;
}

// ---- matte -----------------------------------------------------------------------------

// What the matte stage hands on.
struct Matted {
  PipelineStats stats;
  std::size_t lanes = 0;
};

Result<Matted, ErrorChain> matte_stage(const RunConfig& config, Loaded& loaded, Progress& progress,
                                       const RunDeps& deps) {
  progress.begin_stage(2, 3, "matte");
  const auto start = Clock::now();
  const std::vector<FrameJob>& jobs = loaded.plan.jobs;
  const auto processors = deps.processors();
  const std::size_t lanes = lane_count(config.read_lanes, jobs.size(), config.inputcolorspace, processors);
  const WriterSettings writer{config.engine.post_process, png_thread_count(processors)};
  const MatteStageSettings stage{lanes, config.legacy_exr_normalize, config.inputcolorspace, writer,
                                 deps.watch_returns};
  auto stats = run_lanes(jobs, stage, *loaded.engine, progress, deps.start_thread);
  if (!stats) return fail(std::move(stats.error()));
  progress.end_stage(2, 3, "matte", seconds_since(start));
  return Matted{std::move(*stats), lanes};
}

// ---- finish ----------------------------------------------------------------------------

// Every planned matte must be on disk, by the plan's own existence test: a run that
// says it is done when a file is missing would pass a broken take to the host.
Result<void, ErrorChain> finish_stage(const FramePlan& plan, Progress& progress) {
  progress.begin_stage(3, 3, "finish");
  const auto start = Clock::now();
  auto missing = missing_outputs(plan.jobs);
  if (!missing) return fail(ErrorChain(std::move(missing.error())));
  if (!missing->empty())
    return fail(ErrorChain(std::to_string(missing->size()) + " of " + std::to_string(plan.jobs.size()) +
                           " mattes are not on disk after the run, starting with " +
                           path_text(missing->front()->output_path)));
  progress.end_stage(3, 3, "finish", seconds_since(start));
  return {};
}

// The summary's figures but the total time, which the caller takes last.
RunSummary summary_of(const Loaded& loaded, const Matted& matted) {
  const PipelineStats& stats = matted.stats;
  RunSummary summary;
  summary.truncated_at = loaded.plan.truncated_at;
  const FrameStats totals = loaded.engine->totals();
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
  summary.lanes = matted.lanes;
  summary.requested = loaded.plan.requested;
  summary.matted = loaded.plan.jobs.size();
  return summary;
}

}  // namespace

std::size_t lane_count(std::size_t read_lanes, std::size_t planned, InputColorSpace color_space,
                       std::optional<std::size_t> processors) {
  std::size_t wanted = read_lanes;
  if (wanted == 0) {
    if (!processors) {
      wanted = 1;
    } else {
      const std::size_t p = *processors == 0 ? 1 : *processors;
      // Two processors stay with the device loop and the writer; past three lanes,
      // reading outruns what one engine takes.
      wanted = std::clamp<std::size_t>(p > 2 ? p - 2 : 0, 1, 3);
    }
  }
  std::size_t n = std::min(planned, wanted);
  if (read_lanes == 0 && color_space == InputColorSpace::AcesCg && planned >= 2) ++n;
  return n;
}

Result<RunSummary, ErrorChain> run(const RunConfig& config, Progress& progress, const RunDeps& given) {
  const RunDeps deps = with_real_services(given);
  const auto run_start = Clock::now();
  auto loaded = load_stage(config, progress, deps);
  if (!loaded) return fail(std::move(loaded.error()));
  auto matted = matte_stage(config, *loaded, progress, deps);
  if (!matted) return fail(std::move(matted.error()));
  if (auto finished = finish_stage(loaded->plan, progress); !finished) return fail(std::move(finished.error()));
  RunSummary summary = summary_of(*loaded, *matted);
  summary.total_seconds = seconds_since(run_start);
  say_summary(progress, summary, loaded->seconds);
  return summary;
}

}  // namespace tvx
