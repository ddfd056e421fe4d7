/*
 * Builds the frame plan and runs the checks on it. plan_frames walks frame numbers upward from
 * start, testing each input with is_present, and stops at the end frame, at the first absent
 * input, or with an error when presence cannot be told. PlanError::message turns each failure into
 * the text shown. matte_over_input, overlong_matte_name and overlong_matte_path examine the
 * planned jobs; missing_outputs checks the mattes on disk.
 */
#include "pipeline/frame_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "pipeline/text_format.h"
#include "platform/text.h"

namespace tvx {

// Tests EmptyRange, CannotCheck and NoVideoFolder in turn; whatever is left is FirstFrameMissing,
// the fourth variant.
std::string PlanError::message() const {
  if (is<EmptyRange>()) {
    const auto& e = as<EmptyRange>();
    return "--startFrame " + std::to_string(e.start) + " is after --endFrame " + std::to_string(e.end) +
           "; the range is inclusive at both ends";
  }
  if (is<CannotCheck>()) {
    const auto& e = as<CannotCheck>();
    const bool matte = e.what == Checked::Matte;
    return std::string(matte ? "matte " : "input frame ") + path_text(e.path) + " could not be checked" +
           (matte ? " after the run: " : ": ") + os_error_text(e.error);
  }
  if (is<NoVideoFolder>()) {
    return "no folder at " + path_text(as<NoVideoFolder>().path) +
           " \u2014 --video names the folder that holds the frames";
  }
  return "no input frame at " + path_text(as<FirstFrameMissing>().path) +
         " \u2014 the sequence does not start where --startFrame says";
}

namespace {

// An empty --video joins frame names onto the working folder, which is always there.
bool video_folder_missing(const std::filesystem::path& video) {
  std::error_code ec;
  // is_directory with an error_code returns false on failure, so a folder that cannot be checked
  // counts as missing too.
  return !video.empty() && !std::filesystem::is_directory(video, ec);
}

}  // namespace

bool means_not_there(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

Result<bool, int> is_present(const std::filesystem::path& path) {
  struct stat st {};
  // A directory or FIFO at the path gives false, the same answer as nothing there.
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // errno is taken at once, before another call can change it.
  const int error = errno;
  if (means_not_there(error)) return false;
  return fail(error);
}

std::string matte_file_name(std::string_view wprefix, std::uint32_t frame) {
  std::string name(wprefix);
  name += frame5(frame);
  name += ".png";
  return name;
}

Result<FramePlan, PlanError> plan_frames(const std::filesystem::path& video, const Pattern& pattern,
                                         const std::filesystem::path& outputdir, std::string_view wprefix,
                                         std::uint32_t start, std::uint32_t end) {
  if (end < start) return fail(PlanError(PlanError::EmptyRange{start, end}));
  FramePlan plan;
  // In 64 bits: start 0 and end 4294967295 request 2^32 frames, which would wrap to 0 in 32 bits.
  plan.requested = std::uint64_t{end} - start + 1;
  // Grown as frames are found: a huge requested range must not be reserved up front.
  plan.jobs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(plan.requested, 4096)));
  std::uint32_t n = start;
  while (true) {
    std::filesystem::path input = video / pattern.file_name(n);
    const auto present = is_present(input);
    if (!present)
      return fail(PlanError(PlanError::CannotCheck{std::move(input), present.error(), PlanError::Checked::InputFrame}));
    // Absent with no jobs yet is an error, told apart by whether the folder exists; later it
    // truncates: start 10, end 20, frame 13 missing gives jobs 10 to 12 and truncated_at 13.
    if (!*present) {
      if (plan.jobs.empty()) {
        if (video_folder_missing(video)) return fail(PlanError(PlanError::NoVideoFolder{video}));
        return fail(PlanError(PlanError::FirstFrameMissing{std::move(input)}));
      }
      plan.truncated_at = n;
      break;
    }
    plan.jobs.push_back(FrameJob{std::move(input), outputdir / matte_file_name(wprefix, n), n});
    // Tested before ++n, so an end of 4294967295 stops here rather than wrapping n to 0.
    if (n == end) break;  // also ends the walk cleanly at the largest frame number
    ++n;
  }
  return plan;
}

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_id(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  // lstat identifies the entry itself and stat the data a link leads to; any failure gives no id,
  // so that path is skipped.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<MatteOverInput> matte_over_input(const std::vector<FrameJob>& jobs) {
  // Both the directory entry and the data it leads to: a matte replaces the entry.
  std::map<FileId, const std::filesystem::path*> inputs;
  for (const auto& job : jobs) {
    for (const bool follow : {false, true})
      if (auto id = file_id(job.input_path, follow)) inputs.emplace(*id, &job.input_path);
  }
  for (const auto& job : jobs) {
    for (const bool follow : {false, true}) {
      // A matte that does not exist yet has no id and cannot match.
      const auto id = file_id(job.output_path, follow);
      if (!id) continue;
      if (auto it = inputs.find(*id); it != inputs.end()) return MatteOverInput{job.output_path, *it->second};
    }
  }
  return std::nullopt;
}

std::optional<OverlongMatteName> overlong_matte_name(const std::vector<FrameJob>& jobs, std::size_t name_max) {
  const FrameJob* longest = nullptr;
  std::size_t longest_bytes = 0;
  for (const auto& job : jobs) {
    const std::size_t bytes = job.output_path.filename().native().size();
    // Strictly greater, so of equal lengths the first job in plan order is kept; no jobs leaves
    // longest null and nothing is reported.
    if (bytes > longest_bytes) {
      longest = &job;
      longest_bytes = bytes;
    }
  }
  if (longest == nullptr || longest_bytes <= name_max) return std::nullopt;
  return OverlongMatteName{longest->output_path, longest_bytes};
}

std::optional<OverlongMattePath> overlong_matte_path(
    const std::vector<FrameJob>& jobs,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& temp_path_of, std::size_t path_max) {
  const auto longest = std::max_element(jobs.begin(), jobs.end(), [](const FrameJob& a, const FrameJob& b) {
    return a.output_path.native().size() < b.output_path.native().size();
  });
  // No jobs, or a path_max of 0, reports nothing.
  if (longest == jobs.end() || path_max == 0) return std::nullopt;
  const std::size_t bytes = longest->output_path.native().size();
  const std::size_t temp_bytes = temp_path_of(longest->output_path).native().size();
  // The temporary name is fitted to the folder's name limit, so it may be the shorter.
  const std::size_t extra = temp_bytes > bytes ? temp_bytes - bytes : 0;
  // One byte is kept for the terminating zero. With path_max 4096, a 4000-byte path and a
  // 4020-byte temporary path: extra 20, max_bytes 4075, so it fits. An extra of path_max - 1 or
  // more leaves max_bytes 0.
  const std::size_t max_bytes = path_max - 1 > extra ? path_max - 1 - extra : 0;
  if (bytes <= max_bytes) return std::nullopt;
  return OverlongMattePath{longest->output_path, bytes, max_bytes};
}

// Stops at the first matte that cannot be checked; the returned pointers point into jobs and stay
// valid only while that vector is neither changed nor destroyed.
Result<std::vector<const FrameJob*>, PlanError> missing_outputs(const std::vector<FrameJob>& jobs) {
  std::vector<const FrameJob*> out;
  for (const auto& job : jobs) {
    const auto present = is_present(job.output_path);
    if (!present)
      return fail(PlanError(PlanError::CannotCheck{job.output_path, present.error(), PlanError::Checked::Matte}));
    if (!*present) out.push_back(&job);
  }
  return out;
}

}  // namespace tvx
