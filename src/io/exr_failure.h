// How the parts of the EXR reader stop a read from deep inside OpenEXR's calls: they
// throw one of these, and read_exr alone catches them and turns them into its
// FrameError. Nothing outside the reader sees them.
#pragma once

#include <string>
#include <utility>

#include "io/exr.h"

namespace tvx::exr {

// The detail of every read that finds the file shorter than it says, whoever notices.
inline constexpr const char* kMissingBytes = "reference to missing bytes";

// A failure the reader classified itself.
struct Failure {
  ExrReadError error;
};

// The decoded layout would not fit the decode budget.
struct OverBudget {};

inline Failure invalid(std::string detail) { return {{ExrReadError::Invalid, std::move(detail), {}}}; }

}  // namespace tvx::exr
