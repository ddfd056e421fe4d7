// The matte stage: N reader lanes decode (and, unless the engine resizes on the
// device, resize) frames; the device loop on the calling thread runs the engine in
// plan order; one writer thread turns results into matte files. Lane L owns plan
// positions L, L+N, ...; the loop takes position k only from lane k mod N, so
// frames stay in order with no reordering buffer. Every channel holds at most 2.
// The device loop hands each used frame input back to its lane, which fills it again:
// a lane keeps at most kLaneBuffers inputs in circulation and reuses its read buffers,
// so no frame-sized buffer is allocated once the first frames are through and the
// stage's memory does not grow with the length of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/frame_types.h"
#include "core/post_process_settings.h"
#include "pipeline/channel.h"
#include "pipeline/engine_port.h"
#include "pipeline/error_chain.h"
#include "pipeline/frame_plan.h"
#include "pipeline/progress.h"
#include "pipeline/spare_masks.h"
#include "pipeline/threads.h"
#include "platform/result.h"
#include "platform/values.h"

namespace tvx {

// Messages a channel holds: a stage runs a frame ahead of the next while that one works,
// and frame-sized inputs or tens of megabytes of candidates do not pile up behind it.
inline constexpr std::size_t kChannelCapacity = 2;
// Frame inputs per lane: one with the engine (or queued for it) while the next is
// filled. A third ran no faster in whole-run benchmarks and costs a 12 MB input per lane.
inline constexpr std::size_t kLaneBuffers = 2;

// One frame's result on its way to the writer.
struct PendingMatte {
  std::filesystem::path output_path;
  std::optional<FrameOutput> output;  // nothing: the null backend, a mid-grey matte
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame = 0;
};

struct LaneStats {
  double read_seconds = 0;
  std::uint64_t bytes_read = 0;
};

struct WriterStats {
  double postprocess_seconds = 0;
  double write_seconds = 0;
  std::uint64_t bytes_written = 0;
};

struct PipelineStats {
  std::vector<double> frame_ms;  // engine time per frame, plan order
  double read_seconds = 0;       // summed over lanes
  double write_seconds = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
};

struct LaneSettings {
  const std::vector<FrameJob>* jobs = nullptr;
  std::size_t lane = 0;
  std::size_t lanes = 1;
  bool legacy_exr_normalize = false;
  InputColorSpace color_space = InputColorSpace::Auto;
  bool resizes_on_device = false;
};

// Threads the writer's post-process splits a plate over (the writer's own included):
// at 4K one thread cannot keep up with a fast GPU, and beyond four the run's reader
// lanes and engine need the cores more.
inline constexpr std::size_t kPostprocessThreads = 4;

struct WriterSettings {
  PostProcessSettings post_process;  // a run's are its engine options'
  unsigned png_threads = 1;          // threads compressing one matte, the writer's own included
  std::size_t postprocess_threads = kPostprocessThreads;
  SpareMasks* spares = nullptr;  // where post-processed mask buffers go back, if anywhere
};

// Threads for compressing one matte on `processors` processors (unknown: 1): a
// UHD matte takes a few milliseconds on four, which keeps up with a fast device.
unsigned png_thread_count(std::optional<std::size_t> processors);

// Body of lane thread L. Inputs it has used come back on `returned`. A read error
// ends the lane with that error, unchanged; a refused send or a closed `returned`
// (the device loop has stopped) ends it quietly with its statistics.
Result<LaneStats, ErrorChain> read_lane(Sender<FrameInput> sender, Receiver<FrameInput> returned,
                                        const LaneSettings& settings);

// Body of the writer thread: writes every received result until the channel is
// closed and drained, compressing each on settings.png_threads threads that live
// as long as this call. A failure is "frame NNNNN" over its cause.
Result<WriterStats, ErrorChain> write_mattes(Receiver<PendingMatte> receiver, const WriterSettings& settings);

// The ends through which the device loop hands used inputs back, one per lane in lane
// order. An end's receiver_blocked() says that its lane waits for an input to come
// back, having read all it may.
using ReturnEnds = std::vector<Sender<FrameInput>>;

// What the matte stage needs besides the plan, the engine and the console.
struct MatteStageSettings {
  std::size_t lanes = 1;  // reader lanes
  bool legacy_exr_normalize = false;
  InputColorSpace color_space = InputColorSpace::Auto;
  WriterSettings writer;
  // For tests: shown the return ends once the lanes and the writer have started, on
  // the calling thread, which also runs the engine. They stay valid until the device
  // loop ends.
  std::function<void(const ReturnEnds&)> watch_returns;
};

// Starts the lanes and the writer, runs the device loop, and returns only after
// every thread it started has ended. The lanes resize frames unless the engine
// resizes on the device. Errors, first that applies: an engine failure ("frame
// NNNNN" over it); the lowest-numbered lane's error; the writer's error.
Result<PipelineStats, ErrorChain> run_lanes(const std::vector<FrameJob>& jobs, const MatteStageSettings& settings,
                                            EnginePort& engine, Progress& progress, const ThreadStarter& start_thread);

}  // namespace tvx
