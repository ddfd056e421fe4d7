#include "pipeline/matte_stage.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "io/matte_png.h"
#include "io/read.h"
#include "pipeline/text_format.h"
#include "platform/worker_pool.h"
#include "processing/postprocess.h"
#include "processing/preprocess.h"

namespace tvx {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  const double s = std::chrono::duration<double>(b - a).count();
  return s > 0 ? s : 0.0;
}

ErrorChain frame_context(ErrorChain cause, std::uint32_t frame) {
  return std::move(cause).context("frame " + frame5(frame));
}

// Runs a thread body so that nothing escapes it: an exception becomes an error
// value naming the thread, reported where the thread's result is read.
template <class T, class F>
Result<T, ErrorChain> guarded(const char* who, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(ErrorChain(std::string(who) + " stopped on an unexpected failure: " + e.what()));
  } catch (...) {
    return fail(ErrorChain(std::string(who) + " stopped on an unexpected failure"));
  }
}

// The channel ends the device loop holds. Released (writer side first) before any
// join, also when the loop is left by an error.
struct HeldEnds {
  std::vector<Receiver<FrameInput>> lanes;
  std::vector<Sender<FrameInput>> returns;
  Sender<PendingMatte> writer;
  HeldEnds() = default;
  HeldEnds(const HeldEnds&) = delete;
  HeldEnds& operator=(const HeldEnds&) = delete;
  ~HeldEnds() { release(); }
  void release() {
    writer.release();
    lanes.clear();
    returns.clear();  // wakes a lane waiting for an input to fill
  }
};

}  // namespace

Result<LaneStats, ErrorChain> read_lane(Sender<FrameInput> sender, Receiver<FrameInput> returned,
                                        const LaneSettings& s) {
  LaneStats stats;
  if (s.lanes == 0) return stats;
  const auto& jobs = *s.jobs;
  ReadBuffers buffers;
  std::size_t made = 0;  // inputs this lane has put into circulation
  for (std::size_t k = s.lane; k < jobs.size(); k += s.lanes) {
    // Taken before the read, so that a lane waiting for the engine holds no frame.
    FrameInput input;
    if (made < kLaneBuffers) {
      ++made;
    } else {
      auto back = returned.recv();
      if (!back) break;  // the device loop has stopped
      input = std::move(*back);
    }

    const auto t0 = Clock::now();
    auto frame = read_frame(jobs[k].input_path, s.legacy_exr_normalize, s.color_space, buffers);
    if (!frame) return fail(ErrorChain(std::move(frame.error())));
    const auto t1 = Clock::now();
    stats.read_seconds += seconds_between(t0, t1);
    stats.bytes_read += frame->file_bytes;

    input.width = frame->width;
    input.height = frame->height;
    if (s.resizes_on_device) {
      input.kind = FrameInput::Kind::Pixels;
      input.preprocess_s = 0;
      // The decoded frame travels; the input's old pixels take its place for the next read.
      std::swap(input.pixels, frame->rgb);
    } else {
      input.kind = FrameInput::Kind::Resized;
      const auto t2 = Clock::now();
      auto resized = preprocess_frame_into(frame->width, frame->height, frame->rgb, kModelSide, input.resized);
      const auto t3 = Clock::now();
      if (!resized) return fail(ErrorChain(std::move(resized.error())));
      input.preprocess_s = seconds_between(t2, t3);
    }
    buffers.rgb = std::move(frame->rgb);               // only the model input travels on
    if (!sender.send(std::move(input)).sent()) break;  // the device loop has stopped
  }
  return stats;
}

unsigned png_thread_count(std::optional<std::size_t> processors) {
  return static_cast<unsigned>(std::clamp<std::size_t>(processors.value_or(1), 1, 4));
}

Result<WriterStats, ErrorChain> write_mattes(Receiver<PendingMatte> receiver, const WriterSettings& s) {
  WriterStats stats;
  MattePngWriter png(s.png_threads);
  WorkerPool post_pool(pool_threads(s.postprocess_threads), "matte-post");
  Matte matte;  // kept across frames: each matte refills the same buffer
  while (auto pending = receiver.recv()) {
    const auto t0 = Clock::now();
    if (!pending->output) {
      matte.width = pending->width;
      matte.height = pending->height;
      matte.pixels.assign(std::size_t{pending->width} * pending->height, 128);
    } else {
      auto made = postprocess_into(*pending->output, s.post_process, pending->width, pending->height, post_pool, matte);
      if (!made) return fail(frame_context(ErrorChain(std::move(made.error())), pending->frame));
      if (s.spares) s.spares->put(std::move(pending->output->mask_logits));
      pending->output.reset();
    }
    const auto t1 = Clock::now();
    stats.postprocess_seconds += seconds_between(t0, t1);

    const auto t2 = Clock::now();
    auto written = png.write(pending->output_path, matte.width, matte.height, matte.pixels);
    if (!written) return fail(frame_context(ErrorChain(std::move(written.error())), pending->frame));
    stats.bytes_written += *written;
    stats.write_seconds += seconds_between(t2, Clock::now());
  }
  return stats;
}

namespace {

// The lanes' channels and return channels in lane order, then the writer's channel.
struct LaneChannels {
  std::vector<Sender<FrameInput>> senders;
  std::vector<Receiver<FrameInput>> receivers;
  // Used inputs on their way back to their lane; room for all of a lane's inputs,
  // so giving one back never blocks the device loop.
  std::vector<Sender<FrameInput>> return_senders;
  std::vector<Receiver<FrameInput>> return_receivers;
  Sender<PendingMatte> writer_sender;
  Receiver<PendingMatte> writer_receiver;
};

LaneChannels make_lane_channels(std::size_t lanes) {
  LaneChannels c;
  c.senders.reserve(lanes);
  c.receivers.reserve(lanes);
  c.return_senders.reserve(lanes);
  c.return_receivers.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    auto [tx, rx] = make_channel<FrameInput>(kChannelCapacity);
    c.senders.push_back(std::move(tx));
    c.receivers.push_back(std::move(rx));
    auto [back_tx, back_rx] = make_channel<FrameInput>(kLaneBuffers);
    c.return_senders.push_back(std::move(back_tx));
    c.return_receivers.push_back(std::move(back_rx));
  }
  auto [tx, rx] = make_channel<PendingMatte>(kChannelCapacity);
  c.writer_sender = std::move(tx);
  c.writer_receiver = std::move(rx);
  return c;
}

// The stage while it runs. Members go in reverse order: the channel ends the device
// loop holds are released first, then the threads are joined, and only then go the
// result slots and spare masks the threads write into.
struct Stage {
  // Takes the device loop's ends of `channels`; the threads' ends stay there.
  explicit Stage(LaneChannels& channels) : lane_results(channels.receivers.size()) {
    held.lanes = std::move(channels.receivers);
    held.returns = std::move(channels.return_senders);
    held.writer = std::move(channels.writer_sender);
  }
  std::size_t lanes() const { return lane_results.size(); }

  // Written by the threads, read only after their joins.
  std::vector<std::optional<Result<LaneStats, ErrorChain>>> lane_results;
  std::optional<Result<WriterStats, ErrorChain>> writer_result;
  SpareMasks spares;  // the writer puts into it, the device loop takes from it
  ThreadScope threads;
  std::vector<std::size_t> lane_threads;
  std::size_t writer_thread = 0;
  HeldEnds held;
};

// Starts lane L on its ends in `channels`, with `shared` for all but its number.
Result<void, ErrorChain> start_lanes(Stage& stage, LaneChannels& channels, const LaneSettings& shared,
                                     const ThreadStarter& start_thread) {
  stage.lane_threads.reserve(stage.lanes());
  for (std::size_t lane = 0; lane < stage.lanes(); ++lane) {
    LaneSettings settings = shared;
    settings.lane = lane;
    auto tx = std::make_shared<Sender<FrameInput>>(std::move(channels.senders[lane]));
    auto back = std::make_shared<Receiver<FrameInput>>(std::move(channels.return_receivers[lane]));
    auto* slot = &stage.lane_results[lane];
    try {
      stage.lane_threads.push_back(stage.threads.start(start_thread, [tx, back, settings, slot] {
        Sender<FrameInput> own = std::move(*tx);
        Receiver<FrameInput> own_back = std::move(*back);
        *slot = guarded<LaneStats>("a reader lane",
                                   [&] { return read_lane(std::move(own), std::move(own_back), settings); });
      }));
    } catch (const std::exception& e) {
      return fail(ErrorChain("could not start reader lane " + std::to_string(lane + 1) + " of " +
                             std::to_string(stage.lanes()) + ": " + e.what()));
    }
  }
  return {};
}

Result<void, ErrorChain> start_writer(Stage& stage, Receiver<PendingMatte> receiver, const WriterSettings& writer,
                                      const ThreadStarter& start_thread) {
  WriterSettings settings = writer;
  settings.spares = &stage.spares;
  auto rx = std::make_shared<Receiver<PendingMatte>>(std::move(receiver));
  auto* slot = &stage.writer_result;
  try {
    stage.writer_thread = stage.threads.start(start_thread, [rx, settings, slot] {
      Receiver<PendingMatte> own = std::move(*rx);
      *slot = guarded<WriterStats>("the writer thread", [&] { return write_mattes(std::move(own), settings); });
    });
  } catch (const std::exception& e) {
    return fail(ErrorChain(std::string("could not start the writer thread: ") + e.what()));
  }
  return {};
}

// The engine over the plan, in order; the engine's time per frame. Stops early, with
// no error of its own, when a lane or the writer has ended: their results say why.
Result<std::vector<double>, ErrorChain> run_device_loop(Stage& stage, const std::vector<FrameJob>& jobs,
                                                        EnginePort& engine, Progress& progress) {
  std::vector<double> frame_ms;
  frame_ms.reserve(jobs.size());
  HeldEnds& held = stage.held;
  try {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const FrameJob& job = jobs[k];
      std::optional<FrameInput> input = held.lanes[k % stage.lanes()].recv();
      if (!input) break;  // that lane ended before sending this frame
      if (auto spare = stage.spares.take()) engine.reuse_masks(std::move(*spare));
      const auto t0 = Clock::now();
      auto output = engine.run_frame(*input);
      if (!output) return fail(frame_context(ErrorChain(std::move(output.error())), job.frame));
      const auto t1 = Clock::now();
      frame_ms.push_back(seconds_between(t0, t1) * 1000.0);
      PendingMatte pending{job.output_path, std::move(*output), input->width, input->height, job.frame};
      // Back to its lane before a possible wait on the writer; a lane that has ended
      // refuses it, and it is freed here.
      (void)held.returns[k % stage.lanes()].send(std::move(*input));
      if (!held.writer.send(std::move(pending)).sent()) break;  // the writer has ended
      progress.progress(k + 1, jobs.size());
    }
  } catch (const std::exception& e) {
    return fail(ErrorChain(std::string("the device loop stopped on an unexpected failure: ") + e.what()));
  }
  return frame_ms;
}

// Releases the device loop's ends, joins every thread and sums what they measured.
Result<PipelineStats, ErrorChain> join_and_collect(Stage& stage, EnginePort& engine, std::vector<double> frame_ms) {
  stage.held.release();  // writer side first: it drains what is queued; lanes stop at their next send

  PipelineStats stats;
  stats.frame_ms = std::move(frame_ms);
  for (std::size_t lane = 0; lane < stage.lanes(); ++lane) {
    stage.threads.join(stage.lane_threads[lane]);
    auto& result = stage.lane_results[lane];
    if (!result) fatal_stop("a reader thread does not panic");
    if (!*result) return fail(std::move(result->error()));
    stats.read_seconds += (*result)->read_seconds;
    stats.bytes_read += (*result)->bytes_read;
  }
  stage.threads.join(stage.writer_thread);
  auto& writer = stage.writer_result;
  if (!writer) fatal_stop("the writer thread does not panic");
  if (!*writer) return fail(std::move(writer->error()));
  engine.add_postprocess_seconds((*writer)->postprocess_seconds);
  stats.write_seconds = (*writer)->write_seconds;
  stats.bytes_written = (*writer)->bytes_written;
  return stats;
}

}  // namespace

Result<PipelineStats, ErrorChain> run_lanes(const std::vector<FrameJob>& jobs, const MatteStageSettings& settings,
                                            EnginePort& engine, Progress& progress, const ThreadStarter& start_thread) {
  if (settings.lanes == 0) return fail(ErrorChain("the matte stage needs one channel per reader lane"));
  LaneChannels channels = make_lane_channels(settings.lanes);
  Stage stage(channels);  // gone before `channels`: on every return its ends are released, its threads joined
  const LaneSettings lane{
      &jobs, 0, settings.lanes, settings.legacy_exr_normalize, settings.color_space, engine.resizes_on_device()};
  if (auto started = start_lanes(stage, channels, lane, start_thread); !started)
    return fail(std::move(started.error()));
  if (auto started = start_writer(stage, std::move(channels.writer_receiver), settings.writer, start_thread); !started)
    return fail(std::move(started.error()));
  if (settings.watch_returns) settings.watch_returns(stage.held.returns);
  auto frame_ms = run_device_loop(stage, jobs, engine, progress);
  if (!frame_ms) return fail(std::move(frame_ms.error()));
  return join_and_collect(stage, engine, std::move(*frame_ms));
}

}  // namespace tvx
