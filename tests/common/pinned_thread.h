// Calls run on a thread of their own pinned to a few CPUs, as a render farm pins the
// process: sched_setaffinity on that thread alone, so the test binary's other threads
// keep their mask and nothing needs restoring. Threads the call starts inherit the pin.
#pragma once

#include <sched.h>

#include <cstddef>
#include <optional>
#include <thread>

namespace tvx::test {

// The result of `call` run on a new thread whose affinity is the first `cpus` CPUs the
// calling thread may run on; nothing when it may run on fewer, or the pin fails.
template <class Call>
auto call_pinned(std::size_t cpus, Call call) -> std::optional<decltype(call())> {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  if (taken < cpus) return std::nullopt;
  std::optional<decltype(call())> result;
  std::thread worker([&] {
    if (sched_setaffinity(0, sizeof pinned, &pinned) == 0) result = call();
  });
  worker.join();
  return result;
}

}  // namespace tvx::test
