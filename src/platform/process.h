// A child process owned by scope, with pipes to its standard input and output, and a
// one-shot "run and capture standard output within a time limit".
//
// Guarantees:
// - Our pipe ends are close-on-exec (no other child inherits them) and the child's
//   ends are closed in the parent, so end of stream is seen as soon as the child's
//   side closes.
// - Writing to a child that has closed its input is an error (EPIPE), never a death by
//   SIGPIPE: SIGPIPE is blocked on the writing thread for the duration of a write and
//   a signal raised by that write is consumed before the mask is restored. This holds
//   whatever the process's SIGPIPE disposition is, so callers need not ignore it.
// - A child starts with no signal blocked and each at its default action, but one this
//   process inherited as ignored (nohup's SIGHUP): SIGPIPE and SIGXFSZ, which the tool
//   ignores for itself, are back at their default.
// - A child is never left running or unreaped when its `ChildProcess` goes away: the
//   destructor closes the pipes, kills the child if it has not been reaped, and waits.
// - "Terminate" is SIGKILL: the child gets no say, so the wait that follows is bounded
//   by the kernel, not by the child.
// - A child never outlives this process, however it ends (a host cancelling with
//   SIGTERM, SIGKILL, a crash): it gets SIGTERM from the kernel's parent-death signal.
//   That signal follows the thread that forked, so every child is forked by a keeper
//   thread of its own that lives until the child is reaped, not by the caller's thread
//   (which may be a short-lived loader thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tvx {

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // exit code, or the number of the signal that ended it

  bool success() const { return kind == Kind::Exited && value == 0; }
};

enum class ChildStderr { Inherit, Discard };

// One variable of the child's environment: set to `value`, or removed when nullopt.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct ChildSpec {
  // argv[0] is the program. It is run exactly as given (a relative path is relative to
  // the current directory) unless `search_path` is set and it holds no slash, in which
  // case it is looked for on PATH.
  std::vector<std::string> argv = {};
  bool search_path = false;
  // Applied over the parent's environment, in order.
  std::vector<EnvChange> env = {};
  ChildStderr stderr_mode = ChildStderr::Inherit;
};

class ChildProcess {
 public:
  // Starts the child; the error is the errno of the failed start (including a failed
  // exec: the program missing, not executable, or not a program).
  static Result<ChildProcess, int> spawn(const ChildSpec& launch);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes, then kills and reaps the child if it has not been reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes every byte to the child's standard input, continuing partial writes and
  // retrying on EINTR. The error is an errno: EPIPE when the child has closed its input
  // (or ended), EBADF after close_stdin, EIO for a write that accepted nothing.
  Result<void, int> write_all(std::span<const std::uint8_t> bytes);
  // Reads what is available from the child's standard output, at most `out.size()`
  // bytes, blocking until something is; 0 means end of stream. Retries on EINTR.
  Result<std::size_t, int> read_some(std::span<std::uint8_t> out);
  // Like read_some, but gives up after `timeout`: nullopt when nothing arrived in time.
  Result<std::optional<std::size_t>, int> read_some_for(std::span<std::uint8_t> out, std::chrono::milliseconds timeout);

  void close_stdin();
  void close_stdout();

  // Without waiting: the exit status when the child has ended (reaping it), nullopt
  // while it runs. The error is the errno of the failed check.
  Result<std::optional<ExitStatus>, int> try_wait();
  // Waits at most `timeout` for the child to end: nullopt when it is still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Waits without limit.
  ExitStatus wait();
  // SIGKILL; a failure (the child already gone) is ignored. Does not reap.
  void kill();
  // Kill, then wait.
  ExitStatus terminate_and_wait();

  // True once the child has been reaped.
  bool reaped() const;

 private:
  struct Keeper;  // the thread that forked the child and reaps it, and what it learnt

  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // our write end of the child's standard input
  int stdout_fd_ = -1;  // our read end of the child's standard output
  std::unique_ptr<Keeper> keeper_;
};

// The result of run_capture.
struct CapturedRun {
  enum class Outcome { Exited, TimedOut, NotStarted };
  Outcome outcome = Outcome::NotStarted;
  ExitStatus status;              // Exited: how it ended
  int start_error = 0;            // NotStarted: errno of the failed start
  std::string stdout_text;        // what it wrote to standard output (also when timed out)
  bool stdout_truncated = false;  // more than max_output bytes were written; the rest dropped
};

// Runs a program (looked for on PATH when argv[0] holds no slash) with empty standard
// input and standard error discarded, collects its standard output, and waits for it
// to end; after `timeout` in all, the child is killed and reaped, and the outcome is
// TimedOut. `max_output` bounds the memory of a child that writes without end; the
// programs run here (nvidia-smi's queries) print a few lines.
CapturedRun run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        std::size_t max_output = std::size_t{16} << 20);

}  // namespace tvx
