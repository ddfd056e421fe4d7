// The frame plan: the ordered frames a run will matte, each with its input path and
// matte path. Planning stops at the first frame whose input is not a regular file,
// so a short sequence or one with a gap is matted up to the frame before the gap. A
// frame whose presence cannot be told (no access to its folder, an I/O error) ends
// the plan with an error instead: matting only the frames before it would pass for a
// complete run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/pattern.h"
#include "platform/result.h"
#include "platform/variant_error.h"

namespace tvx {

struct FrameJob {
  std::filesystem::path input_path;
  std::filesystem::path output_path;
  std::uint32_t frame = 0;
};

struct FramePlan {
  std::vector<FrameJob> jobs;                 // never empty; frames start, start+1, ...
  std::optional<std::uint32_t> truncated_at;  // first missing frame, when before the end
  std::uint64_t requested = 0;                // end - start + 1 (up to 2^32, hence 64 bits)
};

// The variants of PlanError, apart so that PlanError can name them in its base.
struct PlanErrorVariants {
  struct EmptyRange {
    std::uint32_t start;
    std::uint32_t end;
  };
  struct FirstFrameMissing {
    std::filesystem::path path;
  };
  // The start frame is missing because the video folder itself is not there.
  struct NoVideoFolder {
    std::filesystem::path path;
  };

  // What could not be checked: an input frame while planning, or a matte after the run.
  enum class Checked : std::uint8_t { InputFrame, Matte };
  // The metadata read of a planned path failed for a reason other than its absence.
  struct CannotCheck {
    std::filesystem::path path;
    int error;  // errno
    Checked what;
  };

  using Base = VariantError<EmptyRange, FirstFrameMissing, NoVideoFolder, CannotCheck>;
};

struct PlanError : PlanErrorVariants, PlanErrorVariants::Base {
  using Base::Base;

  std::string message() const;
};

// Whether a metadata read that failed with `error` (an errno) means that nothing is
// at the path: no entry, a dangling link or a link loop, a path component that is
// not a folder. Any other failure (no access, an I/O error, a path too long to look
// up) leaves open whether a file is there.
bool means_not_there(int error);

// Following links: true for a regular file, false when nothing is there or the
// entry is of another kind (a directory, a FIFO); the errno of a metadata read that
// failed for any other reason.
Result<bool, int> is_present(const std::filesystem::path& path);

// "<wprefix><frame, five digits or more>.png".
std::string matte_file_name(std::string_view wprefix, std::uint32_t frame);

Result<FramePlan, PlanError> plan_frames(const std::filesystem::path& video, const Pattern& pattern,
                                         const std::filesystem::path& outputdir, std::string_view wprefix,
                                         std::uint32_t start, std::uint32_t end);

// A planned matte that is the same file as a planned input frame (the same entry, a
// hard link of it, or a link to the same data): writing it would destroy the frame.
struct MatteOverInput {
  std::filesystem::path matte;
  std::filesystem::path input;
};
// The first such pair in plan order, if any. Mattes that do not exist yet cannot be.
std::optional<MatteOverInput> matte_over_input(const std::vector<FrameJob>& jobs);

// A planned matte whose file name is longer than its folder takes: every matte from
// it on would fail to be written, so the run is refused before the models load.
struct OverlongMatteName {
  std::filesystem::path matte;
  std::size_t bytes = 0;  // of the file name alone
};
// The planned matte with the longest file name, when that name passes `name_max`
// bytes. Only the final name counts: a temporary name is fitted to the limit
// (fitted_temp_name, platform/own_temp_file.h).
std::optional<OverlongMatteName> overlong_matte_name(const std::vector<FrameJob>& jobs, std::size_t name_max);

// A planned matte whose path, or the temporary path it is written through, passes the
// system's limit on a path: every matte from it on would fail to be written.
struct OverlongMattePath {
  std::filesystem::path matte;
  std::size_t bytes = 0;      // of the matte's path as the run passes it to the system
  std::size_t max_bytes = 0;  // the most its path can have, its temporary name counted
};
// The planned matte with the longest path, when that path or `temp_path_of` it has
// `path_max` bytes or more (PATH_MAX counts the terminating zero). The mattes share a
// folder, so the longest path is the longest temporary path too.
std::optional<OverlongMattePath> overlong_matte_path(
    const std::vector<FrameJob>& jobs,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& temp_path_of, std::size_t path_max);

// The jobs whose matte is not present, in plan order; CannotCheck for the first matte
// whose presence cannot be told.
Result<std::vector<const FrameJob*>, PlanError> missing_outputs(const std::vector<FrameJob>& jobs);

}  // namespace tvx
