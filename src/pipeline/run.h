// run(): one matting run, from its settings to the last matte on disk. Three stages,
// each announced to the reporter: "load" (check the arguments, plan the frames, open
// the engine with the settings' engine options while saying what the user waits for,
// say the banner), "matte" (read, segment and write every planned frame) and "finish"
// (check every matte is on disk); then the summary. Every reporter call is made on the
// calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core/error.h"
#include "core/options.h"
#include "pipeline/engine_port.h"
#include "pipeline/error_chain.h"
#include "pipeline/matte_stage.h"
#include "pipeline/progress.h"
#include "pipeline/report.h"
#include "pipeline/run_config.h"
#include "pipeline/threads.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace tvx {

// What run() takes from outside; every empty member is replaced by the real thing.
struct RunDeps {
  EngineOpener open_engine;    // default_engine_opener()
  ThreadStarter start_thread;  // a plain std::thread
  // The processors the process may run on, nothing when unknown; available_processors()
  // (platform/processors.h).
  std::function<std::optional<std::size_t>()> processors;
  std::function<EngineResult<void>(const EngineOptions&)> check_vocabulary;  // the engine's check
  // Whether the run can use the TensorRT provider here; default_tensorrt_check().
  std::function<bool(const RunConfig&)> tensorrt_usable;
  // What the wait for the engine reads and pauses on; the monotonic clock unless replaced.
  PausingClock loading_clock;
  // For tests: the matte stage's MatteStageSettings::watch_returns; nothing watches
  // unless given.
  std::function<void(const ReturnEnds&)> watch_returns;
};

// The engine's prompt vocabulary check.
std::function<EngineResult<void>(const EngineOptions&)> default_vocabulary_check();
// This machine's answer for the runtime library the run would load (runtime/gpu_host.h);
// no runtime found means no TensorRT.
std::function<bool(const RunConfig&)> default_tensorrt_check();

Result<RunSummary, ErrorChain> run(const RunConfig& config, Progress& progress, const RunDeps& deps = {});

// Reader lanes: `read_lanes` cut to the planned frames, or when 0 the processor count
// minus 2 held to 1..3 (1 when unknown) cut to the frames, plus one for acescg input
// of 2 or more frames.
std::size_t lane_count(std::size_t read_lanes, std::size_t planned, InputColorSpace color_space,
                       std::optional<std::size_t> processors);

}  // namespace tvx
