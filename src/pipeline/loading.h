// Opening the engine on a model-loader thread while the calling thread tells the
// user what it waits for: the estimate of one-time work (from the engine cache,
// runtime/engine_cache.h, and the stored prompt features), the first-run notice, the
// "expect:" line and the waiting notices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/options.h"
#include "pipeline/engine_port.h"
#include "pipeline/error_chain.h"
#include "pipeline/progress.h"
#include "pipeline/threads.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace tvx {

struct OneTimeWork {
  bool engines_to_build = false;   // TensorRT engines must be built first
  std::uint64_t new_concepts = 0;  // concepts without stored prompt features
};

// The backends that may build TensorRT engines when asked for.
bool may_build_engines(Backend requested);

// The first-run notice said before loading when engines will be built.
std::string first_run_notice();

// The "expect:" text, or nothing when there is no one-time work.
std::optional<std::string> expect_text(const OneTimeWork& work);

// The waiting notice after `so_far_s` seconds of loading.
std::string waiting_notice(const OneTimeWork& work, double so_far_s);

// The concepts of `options.text_prompt` with no stored prompt features.
std::uint64_t count_new_concepts(const EngineOptions& options);

// Runs `open` on a loader thread while the calling thread polls every 100 ms of
// `clock` and hands a waiting notice to Progress::status at most every 2 s of it.
// Returns after the loader has been joined. An exception out of `open` fails the load
// with its text.
Result<std::unique_ptr<EnginePort>, ErrorChain> load_with_notices(const EngineOpener& open, EngineOptions options,
                                                                  const OneTimeWork& work, Progress& progress,
                                                                  const ThreadStarter& start_thread,
                                                                  const PausingClock& clock = {});

}  // namespace tvx
