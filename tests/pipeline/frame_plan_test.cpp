/*
 * Tests how plan_frames turns an inclusive frame range and a printf-style input pattern into jobs
 * that pair each input frame with its matte path, and how the helpers that name, measure and
 * recheck those mattes behave. Each test builds real entries in a TempDir with touch, so the plan
 * walks an actual file system. A plan holds the frames it walked as jobs, the size of the range in
 * requested, and the first absent frame in truncated_at. Failures come back as PlanError variants
 * whose messages are compared word for word.
 */
#include "pipeline/frame_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace tvx {
namespace {

using testing::TempDir;
using testing::touch;

// Dereferences the parse result without checking it, so every pattern text passed here must parse.
Pattern pat(const char* text) { return *Pattern::parse(text); }

// Collects the frame numbers in plan order, so one vector literal can check the whole walk.
std::vector<std::uint32_t> frames_of(const FramePlan& plan) {
  std::vector<std::uint32_t> out;
  for (const auto& j : plan.jobs) out.push_back(j.frame);
  return out;
}

TEST(PlanFrames, CompleteRangeGivesOneJobPerFrameWithBothPaths) {
  TempDir dir;
  // With %05d, frame 7 prints as 00007, so these three names match frames 7 to 9 of the pattern.
  for (int n = 7; n <= 9; ++n) touch(dir / ("frame_0000" + std::to_string(n) + ".png"));
  // The output folder dir/out is never created, yet planning succeeds and the job's output path is
  // still joined under it.
  auto plan = plan_frames(dir.path(), pat("frame_%05d.png"), dir / "out", "frame_", 7, 9);
  ASSERT_TRUE(plan);
  EXPECT_EQ(frames_of(*plan), (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_FALSE(plan->truncated_at);
  // requested counts both ends of the range: 9 - 7 + 1 = 3.
  EXPECT_EQ(plan->requested, 3u);
  EXPECT_EQ(plan->jobs[0].input_path, dir / "frame_00007.png");
  EXPECT_EQ(plan->jobs[0].output_path, dir / "out" / "frame_00007.png");
}

TEST(PlanFrames, SingleFrameRange) {
  TempDir dir;
  touch(dir / "a_12.jpg");
  // The input pattern pads to two digits, but the matte name still pads to five, so an empty
  // prefix gives 00012.png.
  auto plan = plan_frames(dir.path(), pat("a_%2d.jpg"), dir.path(), "", 12, 12);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->jobs.size(), 1u);
  EXPECT_EQ(plan->requested, 1u);
  EXPECT_EQ(plan->jobs[0].output_path, dir / "00012.png");
}

TEST(PlanFrames, StopsAtTheFirstGapAndNeverLooksFurther) {
  TempDir dir;
  for (int n = 1; n <= 10; ++n)
    if (n != 5) touch(dir / std::string("f").append(std::to_string(n)).append(".png"));
  auto plan = plan_frames(dir.path(), pat("f%1d.png"), dir.path(), "m_", 1, 10);
  ASSERT_TRUE(plan);
  // Only frames 1 to 4 become jobs, truncated_at names the first absent frame, and requested still
  // counts all ten.
  EXPECT_EQ(frames_of(*plan), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(plan->truncated_at, 5u);
  EXPECT_EQ(plan->requested, 10u);
}

// Whatever is at a frame's name but a regular file, or leads to none, is a gap.
TEST(PlanFrames, AnEntryThatIsNoRegularFileIsAMissingFrame) {
  // Each maker leaves something other than a regular file at frame 2's path; the link loop is a
  // symlink that points at its own name.
  const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> entries = {
      {"directory", [](const auto& p) { std::filesystem::create_directories(p); }},
      {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling link", [](const auto& p) { std::filesystem::create_symlink("gone.png", p); }},
      {"link loop", [](const auto& p) { std::filesystem::create_symlink(p.filename(), p); }},
  };
  for (const auto& [what, make] : entries) {
    SCOPED_TRACE(what);
    // A fresh TempDir for each case keeps one kind of entry from leaking into the next.
    TempDir dir;
    touch(dir / "f1.png");
    make(dir / "f2.png");
    touch(dir / "f3.png");
    auto plan = plan_frames(dir.path(), pat("f%1d.png"), dir.path(), "m_", 1, 3);
    // An error here would mean the entry was taken as unreadable rather than absent, and the
    // message shows which check failed.
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->jobs.size(), 1u);
    EXPECT_EQ(plan->truncated_at, 2u);
  }
}

// means_not_there sorts errno values: ENOENT, ENOTDIR and ELOOP count as an absent frame, while
// permission, I/O, length and resource errors do not and must fail the plan.
TEST(PlanFrames, OnlyAnAbsentEntryMeansMissing) {
  // clang-format off
  const std::vector<std::pair<int, bool>> cases = {
      {ENOENT, true}, {ENOTDIR, true}, {ELOOP, true},
      {EACCES, false}, {EPERM, false}, {EIO, false}, {ENAMETOOLONG, false}, {EOVERFLOW, false},
      {ENOMEM, false}, {ESTALE, false}, {ETIMEDOUT, false},
  };
  // clang-format on
  for (const auto& [error, not_there] : cases) EXPECT_EQ(means_not_there(error), not_there) << error;
}

// A frame the plan cannot see ends the run with its reason instead of passing for the
// end of the sequence. Frame 10's name is one byte over the file system's limit (a
// folder the user may not enter fails alike, but not for root).
TEST(PlanFrames, AFrameThatCannotBeCheckedIsAnError) {
  TempDir dir;
  // The stem plus "8.png" makes 250 + 5 = 255 bytes for frames 8 and 9, and one more digit makes
  // 256 bytes for frame 10.
  const std::string stem(250, 'f');
  touch(dir / (stem + "8.png"));
  touch(dir / (stem + "9.png"));
  // The walk reaches frame 10 before 11, and its failed check ends the whole plan rather than
  // truncating it at 10.
  auto plan = plan_frames(dir.path(), pat((stem + "%1d.png").c_str()), dir.path(), "m_", 8, 11);
  ASSERT_FALSE(plan);
  ASSERT_TRUE(plan.error().is<PlanError::CannotCheck>());
  EXPECT_EQ(plan.error().message(), "input frame " + (dir / (stem + "10.png")).string() +
                                        " could not be checked: File name too long (os error 36)");

  std::vector<FrameJob> jobs;
  // Jobs built by hand reuse the same names as outputs, so missing_outputs meets the overlong name
  // at frame 10, the third job.
  for (std::uint32_t n = 8; n <= 10; ++n) jobs.push_back({dir / "in", dir / (stem + std::to_string(n) + ".png"), n});
  auto missing = missing_outputs(jobs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "matte " + jobs[2].output_path.string() +
                                           " could not be checked after the run: File name too long (os error 36)");
}

TEST(PlanFrames, PatternMayNameASubdirectory) {
  TempDir dir;
  touch(dir / "sub" / "x_003.exr");
  // The slash in the pattern makes the input path resolve inside a sub-folder of the video folder.
  auto plan = plan_frames(dir.path(), pat("sub/x_%03d.exr"), dir.path(), "frame_", 3, 3);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->jobs[0].input_path, dir / "sub" / "x_003.exr");
}

TEST(PlanFrames, Errors) {
  TempDir dir;
  touch(dir / "f3.png");
  // An inverted range is an error rather than an empty plan, and the message names both flags.
  auto empty = plan_frames(dir.path(), pat("f%1d.png"), dir.path(), "m_", 10, 5);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "--startFrame 10 is after --endFrame 5; the range is inclusive at both ends");

  // f3.png exists but the start, f2.png, does not; a missing first frame is an error, whereas a
  // later gap only truncates the plan.
  auto first = plan_frames(dir.path(), pat("f%1d.png"), dir.path(), "m_", 2, 4);
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().is<PlanError::FirstFrameMissing>());
  EXPECT_EQ(first.error().message(), "no input frame at " + (dir / "f2.png").string() +
                                         " \u2014 the sequence does not start where --startFrame says");

  // A video folder that is not there is named, whether it is missing or a file.
  touch(dir / "plate");
  // A path that does not exist and a path that is a regular file both give NoVideoFolder.
  for (const std::filesystem::path& video : {dir / "no_such_folder", dir / "plate"}) {
    auto none = plan_frames(video, pat("f%1d.png"), dir.path(), "m_", 3, 4);
    ASSERT_FALSE(none);
    ASSERT_TRUE(none.error().is<PlanError::NoVideoFolder>()) << video;
    EXPECT_EQ(none.error().message(),
              "no folder at " + video.string() + " \u2014 --video names the folder that holds the frames");
  }
  // A sub-folder of the pattern that is missing is still a missing first frame.
  auto sub = plan_frames(dir.path(), pat("sub/f%1d.png"), dir.path(), "m_", 3, 4);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().is<PlanError::FirstFrameMissing>());
  // An empty --video is the working folder, which is there.
  auto here = plan_frames("", pat("tvx-no-such-frame-%1d.png"), dir.path(), "m_", 3, 4);
  ASSERT_FALSE(here);
  EXPECT_TRUE(here.error().is<PlanError::FirstFrameMissing>());
}

TEST(PlanFrames, WalkEndsAtTheLargestFrameNumber) {
  TempDir dir;
  touch(dir / "f4294967294.png");
  touch(dir / "f4294967295.png");
  // The range ends at the largest uint32 value, so the walk has to stop after 4294967295 instead
  // of stepping past it.
  auto plan = plan_frames(dir.path(), pat("f%1d.png"), dir.path(), "frame_", 4294967294u, 4294967295u);
  ASSERT_TRUE(plan);
  EXPECT_EQ(frames_of(*plan), (std::vector<std::uint32_t>{4294967294u, 4294967295u}));
  EXPECT_FALSE(plan->truncated_at);
  // Matte names are not capped at five digits; the full ten-digit number follows the prefix.
  EXPECT_EQ(plan->jobs[1].output_path, dir / "frame_4294967295.png");

  // The whole 32-bit range is requested, and counted without wrapping.
  touch(dir / "f0.png");
  // Of frames 0 and up only f0 exists, so truncated_at is 1; requested is 2^32, which needs a
  // count wider than 32 bits.
  auto whole = plan_frames(dir.path(), pat("f%1d.png"), dir.path(), "frame_", 0, 4294967295u);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->requested, 4294967296ull);
  EXPECT_EQ(whole->truncated_at, 1u);
}

TEST(MatteFileName, Table) {
  // Numbers pad to at least five digits, and longer numbers print in full.
  EXPECT_EQ(matte_file_name("frame_", 7), "frame_00007.png");
  EXPECT_EQ(matte_file_name("frame_", 123456), "frame_123456.png");
  EXPECT_EQ(matte_file_name("", 42), "00042.png");
}

// Only the file name counts against the folder's limit, not a folder in the prefix,
// and the plan's longest name is the one reported, wherever it stands.
TEST(OverlongMatteName, TheLongestFinalNameIsMeasuredAgainstTheLimit) {
  const std::filesystem::path out = "/out";
  const std::string p246(246, 'w');  // with five digits and ".png": 255 bytes
  // The cases check each rule. p246 + "w" makes a 256-byte name. With "sub/" the final name stays
  // at 255, so the prefix's folder does not count. Among 99999, 100000 and 100001, both six-digit
  // frames reach 256 and the first, 100000, is reported. "frame_00001.png" is 15 bytes: over a
  // limit of 14 but within 15. No jobs finds nothing.
  const struct {
    std::string wprefix;
    std::vector<std::uint32_t> frames;
    std::size_t name_max;
    std::optional<std::uint32_t> overlong;  // the frame reported
    std::size_t bytes;
  } cases[] = {
      {p246, {1, 2}, 255, std::nullopt, 0},
      {p246 + "w", {1, 2}, 255, 1, 256},
      {"sub/" + p246, {7}, 255, std::nullopt, 0},
      {p246, {99999, 100000, 100001}, 255, 100000, 256},
      {"frame_", {1}, 14, 1, 15},
      {"frame_", {1}, 15, std::nullopt, 0},
      {"", {}, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wprefix.substr(0, 8) + " limit " + std::to_string(c.name_max));
    std::vector<FrameJob> jobs;
    for (const std::uint32_t n : c.frames) jobs.push_back({"/in", out / matte_file_name(c.wprefix, n), n});
    const auto found = overlong_matte_name(jobs, c.name_max);
    ASSERT_EQ(found.has_value(), c.overlong.has_value());
    if (!found) continue;
    EXPECT_EQ(found->matte, out / matte_file_name(c.wprefix, *c.overlong));
    // bytes is the length of the reported final name alone.
    EXPECT_EQ(found->bytes, c.bytes);
  }
}

// The longest matte path counts against the system's limit with its temporary name's
// extra bytes, and a temporary name fitted shorter than the matte's own costs nothing.
TEST(OverlongMattePath, TheLongestPathWithItsTemporaryNameIsMeasuredAgainstTheLimit) {
  // plus(extra) makes a temporary-path function that appends extra bytes to the matte path.
  const auto plus = [](std::size_t extra) {
    return
        [extra](const std::filesystem::path& p) { return std::filesystem::path(p.native() + std::string(extra, 't')); };
  };
  // shorter swaps the file name for "t", so "/o/t" is only 4 bytes.
  const auto shorter = [](const std::filesystem::path& p) { return p.parent_path() / "t"; };
  const std::filesystem::path dir = "/o";  // "/o/frame_0000N.png": 18 bytes, 19 from frame 100000
  const struct {
    std::vector<std::uint32_t> frames;
    std::function<std::filesystem::path(const std::filesystem::path&)> temp_path_of;
    std::size_t path_max;
    std::optional<std::uint32_t> overlong;  // the frame reported
    std::size_t max_bytes;
  } cases[] = {
      {{1}, plus(10), 29, std::nullopt, 0},  // 28 bytes and the zero
      {{1}, plus(11), 29, 1, 17},           {{1, 100000, 2}, plus(10), 29, 100000, 18},
      {{1}, shorter, 19, std::nullopt, 0},  {{1}, shorter, 18, 1, 17},
      {{}, plus(10), 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.path_max));
    std::vector<FrameJob> jobs;
    for (const std::uint32_t n : c.frames) jobs.push_back({"/in", dir / matte_file_name("frame_", n), n});
    const auto found = overlong_matte_path(jobs, c.temp_path_of, c.path_max);
    ASSERT_EQ(found.has_value(), c.overlong.has_value());
    if (!found) continue;
    EXPECT_EQ(found->matte, dir / matte_file_name("frame_", *c.overlong));
    // bytes is the reported matte path's own length, without the temporary name's extra bytes.
    EXPECT_EQ(found->bytes, found->matte.native().size());
    EXPECT_EQ(found->max_bytes, c.max_bytes);
  }
}

TEST(MissingOutputs, ReportsAbsentAndNonRegularMattesInPlanOrder) {
  TempDir dir;
  std::vector<FrameJob> jobs;
  // These jobs write m00000.png to m00003.png, and none exists yet, so all four are reported
  // first.
  for (std::uint32_t n = 0; n < 4; ++n) jobs.push_back({dir / "in", dir / matte_file_name("m", n), n});
  EXPECT_EQ(missing_outputs(jobs)->size(), 4u);
  touch(jobs[0].output_path);
  touch(jobs[2].output_path);
  // A directory at job 3's matte path counts as missing, the same as no entry at all.
  std::filesystem::create_directories(jobs[3].output_path);
  auto missing = missing_outputs(jobs);
  ASSERT_EQ(missing->size(), 2u);
  // The result points into the jobs vector, in plan order.
  EXPECT_EQ((*missing)[0], &jobs[1]);
  EXPECT_EQ((*missing)[1], &jobs[3]);
  touch(jobs[1].output_path);
  std::filesystem::remove(jobs[3].output_path);
  // Once the directory is replaced by a regular file, nothing is missing.
  touch(jobs[3].output_path);
  EXPECT_TRUE(missing_outputs(jobs)->empty());
}

}  // namespace
}  // namespace tvx
