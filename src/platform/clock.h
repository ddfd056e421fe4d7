// Time is read off the monotonic clock, never the wall clock. Code that reads or waits
// on it for what the user sees takes the clock as a value, so that a test sets the
// time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tvx {

using Instant = std::chrono::steady_clock::time_point;

// Seconds elapsed since `start`.
inline double seconds_since(Instant start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the time: the monotonic clock, or a test's own.
using ClockReading = std::function<Instant()>;

// A clock that is also waited on. Default-made it is the monotonic clock and a sleep
// of the calling thread; a test's pause moves its own time on and returns at once.
struct PausingClock {
  ClockReading now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::duration)> pause = [](std::chrono::steady_clock::duration d) {
    std::this_thread::sleep_for(d);
  };
};

}  // namespace tvx
