/*
 * Counts the CPUs open to this process: the affinity mask read by sched_getaffinity, with
 * std::thread::hardware_concurrency as the fallback when the mask is unreadable or empty.
 */
#include "platform/processors.h"

#include <sched.h>

#include <thread>

namespace tvx {
namespace {

std::optional<std::size_t> affinity_mask_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace

std::optional<std::size_t> available_processors(std::optional<std::size_t> affinity_cpus, unsigned hardware_threads) {
  // An empty mask counts as unknown, so the result is never 0.
  if (affinity_cpus && *affinity_cpus > 0) return affinity_cpus;
  if (hardware_threads == 0) return std::nullopt;
  return hardware_threads;
}

std::optional<std::size_t> available_processors() {
  return available_processors(affinity_mask_cpus(), std::thread::hardware_concurrency());
}

}  // namespace tvx
