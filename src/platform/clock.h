// Stage timings are read off the monotonic clock, never the wall clock.
#pragma once

#include <chrono>

namespace tvx {

// Seconds elapsed since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tvx
