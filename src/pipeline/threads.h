// How the run starts its threads. Starting can fail (no resources for another
// thread); the run then stops with an error instead of crashing. Tests swap in a
// starter that refuses on purpose.
#pragma once

#include <functional>
#include <thread>

namespace tvx {

// Starts `body` on a new thread; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

inline ThreadStarter default_thread_starter() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

}  // namespace tvx
