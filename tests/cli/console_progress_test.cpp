// The console reporter on a fake terminal and on a pipe, driven by a fake clock.
#include "cli/console_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli_test_util.h"

namespace tvx {
namespace {

using testing::RecordingStream;

// Each live-line redraw on a terminal starts with this carriage return and erase-to-end-of-line,
// and so does any other output that would otherwise land on a shown line.
const std::string kErase = "\r\x1b[K";

// The lambda captures this, so the Console must outlive every reporter it makes. Setting now_s
// before a call decides what time that call sees.
struct Console {
  RecordingStream out;
  RecordingStream err;
  double now_s = 0;  // seconds on the fake monotonic clock
  ConsoleProgress make(std::uint8_t level, bool tty) {
    return ConsoleProgress(level, out, err, tty, [this] {
      return ConsoleProgress::Instant{} +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(now_s));
    });
  }
};

// Splits on newlines and drops the empty piece after a final newline: "a\nb\n" gives {"a", "b"},
// and "a\nb" gives the same.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Level 1 on a pipe prints a line at most once every 2 s. At k = 4 the clock reads 2.0 s, so the
// rate is 4 / 2.0 = 2.0 fps and the time left is 16 / 2.0 = 8 s. The last line is forced and shows
// no time left.
TEST(ConsoleProgressPlain, UpdatesEveryTwoSecondsAndTheLast) {
  Console c;
  auto p = c.make(1, false);
  p.begin_stage(2, 3, "matte");
  // One frame every 0.5 s for 10 s.
  for (int k = 1; k <= 20; ++k) {
    c.now_s = 0.5 * k;
    p.progress(k, 20);
  }
  EXPECT_EQ(lines_of(c.out.text()), (std::vector<std::string>{
                                        "[2/3] matte 4/20  20%  2.0 fps \u2014 8s left",
                                        "[2/3] matte 8/20  40%  2.0 fps \u2014 6s left",
                                        "[2/3] matte 12/20  60%  2.0 fps \u2014 4s left",
                                        "[2/3] matte 16/20  80%  2.0 fps \u2014 2s left",
                                        "[2/3] matte 20/20 100%  2.0 fps",
                                    }));
  // One flush per printed line, so five in all.
  EXPECT_EQ(c.out.flushes(), 5);  // each plain line is flushed
  EXPECT_EQ(c.err.text(), "");
  // Plain output never keeps a live line to erase.
  EXPECT_FALSE(p.line_shown());
}

TEST(ConsoleProgressPlain, AShortStageShowsOnlyTheForcedLastLine) {
  Console c;
  c.now_s = 100;
  auto p = c.make(2, false);
  c.now_s = 200;
  // The two-second interval is measured from 200 s, so the steps at 200.1–200.3 s are all inside
  // it and only the forced done == total line appears.
  p.begin_stage(2, 3, "matte");  // the intervals count from here, not from construction
  for (int k = 1; k <= 3; ++k) {
    c.now_s = 200 + 0.1 * k;
    p.progress(k, 3);
  }
  EXPECT_EQ(c.out.text(), "[2/3] matte 3/3 100%\n");  // under a second: no rate, no time left
  // Done above total is forced as well.
  c.now_s += 0.01;
  // Done above total is forced too: 4 / 3 shows as 133%.
  p.progress(4, 3);
  EXPECT_EQ(lines_of(c.out.text()).back(), "[2/3] matte 4/3 133%");
}

// With a total of 0, done == total does not force a line. The line waits the full interval, which
// counts exactly 2.0 s as reached. The line then has no total and no percentage.
TEST(ConsoleProgressPlain, ZeroTotalIsNeverForced) {
  Console c;
  auto p = c.make(1, false);
  p.begin_stage(1, 3, "load");
  c.now_s = 1.9;
  p.progress(0, 0);
  EXPECT_EQ(c.out.text(), "");
  c.now_s = 2.0;
  p.progress(0, 0);
  EXPECT_EQ(c.out.text(), "[1/3] load 0\n");
}

TEST(ConsoleProgressPlain, StatusAndLeveledLines) {
  Console c;
  auto p = c.make(1, false);
  // Status before any begin_stage is numbered [0/0]. say above the level prints nothing, and warn
  // always goes to err.
  p.status("before any stage");
  p.begin_stage(1, 3, "load");
  p.status("loading the model \u2014 12s");
  p.say(1, "shown");
  p.say(2, "not shown at level 1");
  p.warn("careful");
  EXPECT_EQ(c.out.text(), "[0/0] before any stage\n[1/3] loading the model \u2014 12s\nshown\n");
  EXPECT_EQ(c.err.text(), "WARNING: careful\n");
}

TEST(ConsoleProgressTerminal, LiveLineIsRedrawnAndErasedBeforeOtherOutput) {
  Console c;
  auto p = c.make(2, true);
  p.begin_stage(2, 3, "matte");
  c.now_s = 0.1;
  // On a terminal the first draw waits 0.2 s after the stage starts, and later draws wait 0.2 s
  // after the previous draw.
  p.progress(1, 50);  // within 0.2 s of the stage start: dropped
  EXPECT_EQ(c.err.text(), "");
  c.now_s = 0.2;
  p.progress(2, 50);
  EXPECT_EQ(c.err.text(), kErase + "[2/3] matte 2/50   4%");
  EXPECT_TRUE(p.line_shown());
  EXPECT_EQ(c.out.text(), "");

  c.err.clear();
  c.now_s = 0.3;
  p.progress(3, 50);  // 0.1 s since the last draw: dropped
  p.say(3, "above the level");
  EXPECT_EQ(c.err.text(), "");
  EXPECT_EQ(c.out.text(), "");
  EXPECT_TRUE(p.line_shown());

  // A say within the level first erases the live line on err and flushes it, then writes to out.
  p.say(2, "diagnostics");
  EXPECT_EQ(c.err.events(), (std::vector<std::string>{kErase, "<flush>"}));
  EXPECT_EQ(c.out.text(), "diagnostics\n");
  EXPECT_FALSE(p.line_shown());

  c.err.clear();
  c.now_s = 2.0;
  p.progress(10, 50);
  p.warn("input frame 01010 is missing");
  // At 2.0 s the rate is 10 / 2.0 = 5.0 fps, and the 40 frames left take 8 s. warn erases the
  // shown line before printing.
  EXPECT_EQ(c.err.text(), kErase + "[2/3] matte 10/50  20%  5.0 fps \u2014 8s left" + kErase +
                              "WARNING: input frame 01010 is missing\n");
  EXPECT_FALSE(p.line_shown());

  c.err.clear();
  c.now_s = 2.05;
  p.progress(50, 50);  // forced although only 0.05 s passed
  p.end_stage(2, 3, "matte", 2.05);
  // The forced final line gives 50 / 2.05 ≈ 24.4 fps. end_stage then erases it.
  EXPECT_EQ(c.err.text(), kErase + "[2/3] matte 50/50 100%  24.4 fps" + kErase);
  EXPECT_FALSE(p.line_shown());
  // Nothing to erase: end_stage and begin_stage write nothing more.
  p.end_stage(2, 3, "matte", 2.05);
  p.begin_stage(3, 3, "finish");
  EXPECT_EQ(c.err.text(), kErase + "[2/3] matte 50/50 100%  24.4 fps" + kErase);
}

// At level 1 a terminal still shows status as a live line, and begin_stage erases it. Frame
// progress is not drawn at all.
TEST(ConsoleProgressTerminal, LevelOneShowsWaitingNoticesButNoFrameProgress) {
  Console c;
  auto p = c.make(1, true);
  p.begin_stage(1, 3, "load");
  p.status("waiting for the vision encoder");
  EXPECT_EQ(c.err.text(), kErase + "[1/3] waiting for the vision encoder");
  EXPECT_TRUE(p.line_shown());
  p.begin_stage(2, 3, "matte");
  EXPECT_EQ(c.err.text(), kErase + "[1/3] waiting for the vision encoder" + kErase);
  c.err.clear();
  for (int k = 1; k <= 10; ++k) {
    c.now_s = k;
    p.progress(k, 10);
  }
  EXPECT_EQ(c.err.text(), "");
  EXPECT_EQ(c.out.text(), "");
}

// At level 0, output is the same for a pipe and a terminal. With no line shown, warn writes no
// erase.
TEST(ConsoleProgress, LevelZeroShowsOnlyWarnings) {
  for (const bool tty : {false, true}) {
    Console c;
    auto p = c.make(0, tty);
    p.begin_stage(1, 3, "load");
    p.status("waiting");
    p.say(1, "banner");
    for (int k = 1; k <= 4; ++k) {
      c.now_s = 3.0 * k;
      p.progress(k, 4);
    }
    p.end_stage(1, 3, "load", 12);
    p.warn("null backend");
    EXPECT_EQ(c.out.text(), "") << tty;
    EXPECT_EQ(c.err.text(), "WARNING: null backend\n") << tty;
  }
}

// The same script run at levels 3 and 2 must give identical text. Level 1 must differ, at least
// because of the say(2) line.
TEST(ConsoleProgress, LevelThreeBehavesAsLevelTwo) {
  const auto script = [](std::uint8_t level, bool tty) {
    Console c;
    auto p = c.make(level, tty);
    p.begin_stage(1, 3, "load");
    p.status("waiting");
    p.say(2, "model   fp32");
    p.end_stage(1, 3, "load", 1);
    p.begin_stage(2, 3, "matte");
    for (int k = 1; k <= 12; ++k) {
      c.now_s = 0.35 * k;
      p.progress(k, 12);
    }
    p.warn("w");
    return c.out.text() + "|" + c.err.text();
  };
  for (const bool tty : {false, true}) {
    EXPECT_EQ(script(3, tty), script(2, tty)) << tty;
    EXPECT_NE(script(2, tty), script(1, tty)) << tty;
  }
}

}  // namespace
}  // namespace tvx
