// A scoped worker thread with a name and a reserved stack size, joined before the
// call returns: the engine's loader and encoder threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tvx {

struct ThreadOutcome {
  enum class Kind { Finished, NotStarted, Panicked };
  Kind kind = Kind::Finished;
  int start_error = 0;  // errno of a thread that could not start
};

// Runs `body` on a new thread named `name` (cut to the OS limit; a naming failure is
// not a failed start) with `stack_size` bytes of stack, and waits for it. An
// exception escaping `body` is caught on that thread and reported as Panicked.
ThreadOutcome run_scoped_thread(std::string_view name, std::size_t stack_size, const std::function<void()>& body);

// For the threads that open sessions and encode prompts: ONNX Runtime's graph loading
// and optimisation (and TensorRT's engine build) run on them, to a depth that grows with
// the graph and is not ours to bound, so they get far more than the 8 MiB a thread has
// by default. Only address space is reserved; pages are committed as the stack reaches
// them.
inline constexpr std::size_t kLargeStackSize = 268'435'456;  // 256 MiB

}  // namespace tvx
