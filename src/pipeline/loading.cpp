/*
 * Estimates the one-time work a run faces, turns it into user-facing notices, and opens the engine
 * on a loader thread. The functions count_new_concepts and may_build_engines feed OneTimeWork, and
 * expect_text and waiting_notice render it. In load_with_notices the loader thread writes its
 * result into locals owned by the calling thread and then raises an atomic flag. The calling
 * thread polls that flag, hands waiting notices to Progress, joins the loader, and only then reads
 * the result.
 */
#include "pipeline/loading.h"

#include <atomic>
#include <chrono>

#include "engine/concepts.h"
#include "engine/prompt_features.h"
#include "platform/text.h"

namespace tvx {

namespace {

// The run goes on within a tenth of a second of the engine being ready.
constexpr std::chrono::milliseconds kLoadPoll{100};
// A waiting notice at the pace of the plain console's progress lines.
constexpr std::chrono::seconds kNoticePeriod{2};

// Only exactly 1 takes the singular, so 0 reads "concepts".
std::string concept_word(std::uint64_t n) { return n == 1 ? "concept" : "concepts"; }

}  // namespace

bool may_build_engines(Backend requested) {
  return requested == Backend::Auto || requested == Backend::TensorRt || requested == Backend::Cuda;
}

std::string first_run_notice() {
  return "engine:  building TensorRT engines \u2014 first run on this machine, expect several \n"
         "minutes. Cached in the directory below; later runs load them in seconds.";
}

std::optional<std::string> expect_text(const OneTimeWork& work) {
  std::vector<std::string> items;
  if (work.engines_to_build)
    items.push_back("1m 50s-4m 40s building TensorRT engines for this GPU (once per machine; cached)");
  // Estimates 30 seconds per new concept: 3 concepts give 90 s, which format_duration renders as
  // "1m 30s".
  if (work.new_concepts > 0)
    items.push_back(std::string("~")
                        .append(format_duration(static_cast<double>(work.new_concepts) * 30.0))
                        .append(" encoding ")
                        .append(std::to_string(work.new_concepts))
                        .append(" new ")
                        .append(concept_word(work.new_concepts))
                        .append(" (once per prompt; cached)"));
  // Items are joined in push order with ", then ", so engine building, when present, always leads.
  if (items.empty()) return std::nullopt;
  std::string out = items[0];
  for (std::size_t i = 1; i < items.size(); ++i) out += ", then " + items[i];
  return out;
}

std::string waiting_notice(const OneTimeWork& work, double so_far_s) {
  const std::string so_far = format_duration(so_far_s);
  // Engine building outranks concept encoding, so only one kind of waiting notice is ever shown.
  if (work.engines_to_build)
    return "preparing the GPU for SAM3 \u2014 " + so_far +
           " so far, usually 2-5 min. This happens once on this machine; later takes start in "
           "seconds.";
  if (work.new_concepts > 0)
    return "encoding " + std::to_string(work.new_concepts) + " new " + concept_word(work.new_concepts) + " \u2014 " +
           so_far + " so far, about " + format_duration(static_cast<double>(work.new_concepts) * 30.0) +
           ". This happens once per prompt; it is cached afterwards.";
  return "loading the SAM3 models \u2014 " + so_far + " so far.";
}

std::uint64_t count_new_concepts(const EngineOptions& options) {
  const auto dirs = prompt_dirs(options);
  std::uint64_t n = 0;
  for (const auto& phrase : split_concepts(options.text_prompt))
    if (!load_prompt_features(dirs, phrase)) ++n;
  return n;
}

Result<std::unique_ptr<EnginePort>, ErrorChain> load_with_notices(const EngineOpener& open, EngineOptions options,
                                                                  const OneTimeWork& work, Progress& progress,
                                                                  const ThreadStarter& start_thread,
                                                                  const PausingClock& clock) {
  using Loaded = EngineResult<std::unique_ptr<EnginePort>>;

  // Written by the loader before it raises `done`; read after the join. No result is
  // a loader that panicked, and `panic` holds the exception's text when it had one.
  std::optional<Loaded> loaded;
  std::string panic;
  std::atomic<bool> done{false};
  const Instant start = clock.now();
  Instant last_notice = start;

  ThreadScope threads;  // after what the loader writes into, which outlives it
  std::size_t loader = 0;
  try {
    // Held in a shared pointer so the lambda captures it by copy, and the loader moves the options
    // out on its own thread.
    auto opts = std::make_shared<EngineOptions>(std::move(options));
    loader = threads.start(start_thread, [&loaded, &panic, &done, &open, opts] {
      try {
        // The emplaced value may itself be an engine error; that case is distinct from a panic.
        loaded.emplace(open(std::move(*opts)));
      } catch (const std::exception& e) {
        // `loaded` stays empty here, so after the join this is reported as a panic with the text
        // appended.
        panic = ": " + one_line_text(e.what());
      } catch (...) {
        loaded.reset();  // read as a loader that panicked
      }
      // The release store pairs with the acquire load in the polling loop, so the writes to
      // `loaded` and `panic` are visible once `done` reads true.
      done.store(true, std::memory_order_release);
    });
  } catch (const std::exception& e) {
    // The loader never ran, so the result slots are untouched when this returns.
    return fail(ErrorChain(std::string("could not start the model loader thread: ") + e.what()));
  }

  while (!done.load(std::memory_order_acquire)) {
    clock.pause(kLoadPoll);
    const Instant now = clock.now();
    // The first notice comes about 2 s in and later ones follow every 2 s, since each is measured
    // from the previous notice.
    if (now - last_notice < kNoticePeriod) continue;
    last_notice = now;
    progress.status(waiting_notice(work, std::chrono::duration<double>(now - start).count()));
  }
  // Joined before `loaded` is read, so the loader can no longer be writing to it.
  threads.join(loader);

  // The three outcomes are a panic, an engine error passed through unchanged, and the opened
  // engine.
  if (!loaded) return fail(ErrorChain("the model loader thread panicked" + panic));
  if (!*loaded) return fail(ErrorChain(std::move(loaded->error())));
  return std::move(**loaded);
}

}  // namespace tvx
