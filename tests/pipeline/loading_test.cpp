/*
 * Tests the texts that warn of one-time work while the SAM3 engine loads, and load_with_notices,
 * which runs an EngineOpener on a loader thread while a waiting thread reports progress. A
 * ManualClock supplies time, so the notice schedule does not depend on how fast the machine runs.
 * RecordingProgress captures what was said. The wrapper must also turn an exception thrown inside
 * the loader into an error that carries the exception's text on one line.
 */
#include "pipeline/loading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/manual_clock.h"
#include "fake_engine.h"
#include "recording_progress.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using testing::RecordingProgress;

TEST(OneTimeWork, ExpectLine) {
  // The first field says whether engines will be built and the second how many concepts are new.
  // Each concept is estimated at about 30 s, so two make ~1m 00s, and an engine build comes first
  // with the concept part joined by ", then".
  const struct {
    OneTimeWork work;
    std::optional<std::string> want;
  } cases[] = {
      {{false, 0}, std::nullopt},
      {{false, 1}, "~30s encoding 1 new concept (once per prompt; cached)"},
      {{false, 2}, "~1m 00s encoding 2 new concepts (once per prompt; cached)"},
      {{true, 0}, "1m 50s-4m 40s building TensorRT engines for this GPU (once per machine; cached)"},
      {{true, 1},
       "1m 50s-4m 40s building TensorRT engines for this GPU (once per machine; cached), then ~30s "
       "encoding 1 new concept (once per prompt; cached)"},
  };
  for (const auto& c : cases) EXPECT_EQ(expect_text(c.work), c.want);
}

TEST(OneTimeWork, WaitingNotices) {
  // Even with 3 new concepts, a pending engine build makes the notice speak only of preparing the
  // GPU; 2.1 s shows as 2s.
  EXPECT_EQ(waiting_notice({true, 3}, 2.1),
            "preparing the GPU for SAM3 \u2014 2s so far, usually 2-5 min. This happens once on "
            "this machine; later takes start in seconds.");
  EXPECT_EQ(waiting_notice({false, 1}, 4.0),
            "encoding 1 new concept \u2014 4s so far, about 30s. This happens once per prompt; it is "
            "cached afterwards.");
  // 64 s shows as 1m 04s, and three concepts at 30 s each give the "about 1m 30s" estimate.
  EXPECT_EQ(waiting_notice({false, 3}, 64.0),
            "encoding 3 new concepts \u2014 1m 04s so far, about 1m 30s. This happens once per "
            "prompt; it is cached afterwards.");
  // With no one-time work, the notice only states the elapsed load time.
  EXPECT_EQ(waiting_notice({false, 0}, 2.0), "loading the SAM3 models \u2014 2s so far.");
}

TEST(OneTimeWork, FirstRunNoticeAndBackends) {
  EXPECT_EQ(first_run_notice(),
            "engine:  building TensorRT engines \u2014 first run on this machine, expect several \n"
            "minutes. Cached in the directory below; later runs load them in seconds.");
  // Of the backends listed, only Auto, TensorRt and Cuda may build engines.
  for (Backend b : {Backend::Auto, Backend::TensorRt, Backend::Cuda}) EXPECT_TRUE(may_build_engines(b));
  for (Backend b : {Backend::Cpu, Backend::CoreMl, Backend::Mlx, Backend::Null}) EXPECT_FALSE(may_build_engines(b));
}

// The loader takes 6.5 s of the clock: the waiting thread pauses 100 ms at a time and
// says a notice at every 2 s of it, however long the loader takes in real time.
TEST(LoadWithNotices, NoticesEveryTwoSecondsOfTheClockWhileTheEngineOpens) {
  test::ManualClock time;
  const OneTimeWork work{false, 1};
  const EngineOpener ready = testing::fake_opener({}, std::make_shared<testing::FakeLog>());
  // The opener yields until the manual clock shows 6.5 s, which the waiting thread's 100 ms pauses
  // move forward, so the load lasts 6.5 s of clock.
  const EngineOpener open = [&](EngineOptions options) {
    while (time.elapsed() < 6500ms) std::this_thread::yield();
    return ready(std::move(options));
  };
  RecordingProgress progress;
  auto engine = load_with_notices(open, EngineOptions{}, work, progress, default_thread_starter(), time.clock());
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_NE(*engine, nullptr);
  // Every pause the waiting thread asked of the clock was 100 ms.
  for (const auto pause : time.pauses()) EXPECT_EQ(pause, 100ms);
  // At 2, 4 and 6 s; later ones too when the waiting thread ran on before it saw the
  // loader done.
  const auto notices = progress.with_prefix("status ");
  ASSERT_GE(notices.size(), 3u);
  // Every recorded call is a status notice: the wrapper begins no stage and reports no counts.
  EXPECT_EQ(notices.size(), progress.calls.size());
  for (std::size_t i = 0; i < notices.size(); ++i)
    EXPECT_EQ(notices[i], "status " + waiting_notice(work, 2.0 * static_cast<double>(i + 1)));
}

// An exception out of the loader fails the load with its text, made one line.
TEST(LoadWithNotices, ALoaderExceptionFailsTheLoadWithItsText) {
  // A thrown type not derived from std::exception yields the fixed text alone, with no detail
  // after it.
  struct NotAnException {};
  const struct {
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {[] { throw std::runtime_error("loader bug"); }, "the model loader thread panicked: loader bug"},
      {[] { throw std::runtime_error("two\nlines \x1b[2J \xff"); },
       "the model loader thread panicked: two\\nlines \\u{1b}[2J \uFFFD"},
      {[] { throw NotAnException{}; }, "the model loader thread panicked"},
  };
  for (const auto& c : cases) {
    const EngineOpener open = [&](EngineOptions) -> EngineResult<std::unique_ptr<EnginePort>> {
      c.raise();
      // Never reached after raise(); it only gives the lambda its declared return type.
      return fail(EngineError(EngineError::Inference{"not reached"}));
    };
    RecordingProgress progress;
    auto engine = load_with_notices(open, EngineOptions{}, OneTimeWork{}, progress, default_thread_starter(),
                                    test::ManualClock().clock());
    ASSERT_FALSE(engine) << c.want;
    EXPECT_EQ(engine.error().to_string(), c.want);
    // The loader's failure is reported bare, with no context added to it.
    EXPECT_FALSE(engine.error().has_context());
  }
}

}  // namespace
}  // namespace tvx
