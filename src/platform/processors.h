// The processors this process may run on, the one count its thread and lane numbers
// are sized by: the CPUs of the calling thread's affinity mask, which a CPU-affinity pin
// or a cpuset cgroup narrows below the machine's (a render farm shares machines out so)
// and which a thread inherits from the one that started it; where the mask cannot be
// read, the machine's count as the standard library reports it.
#pragma once

#include <cstddef>
#include <optional>

namespace tvx {

// At least 1; nothing when neither count is known.
std::optional<std::size_t> available_processors();

// The choice behind available_processors(), from its inputs: the CPUs in the affinity
// mask (nothing when it could not be read) and std::thread::hardware_concurrency() (0
// when unknown).
std::optional<std::size_t> available_processors(std::optional<std::size_t> affinity_cpus, unsigned hardware_threads);

}  // namespace tvx
