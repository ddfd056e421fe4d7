#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tvx {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);  // not retried on EINTR: on Linux the descriptor is gone either way
    fd = -1;
  }
}

// Keeps a pipe end off 0, 1 and 2, where a dup2 onto itself in the child would not
// clear close-on-exec and where it could be mistaken for a standard stream.
int above_std_streams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(raw)};
  return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(raw)};
}

int poll_ms(Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms <= 0) return 0;
  // poll takes an int: a longer wait is cut to 2^30 ms, 12 days.
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Blocks SIGPIPE on this thread for the lifetime of the guard. A SIGPIPE that a write
// raised meanwhile is consumed on the way out unless one was already pending before.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const EnvChange& change : changes) {
    const std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before it is started: until it execs, the child
// runs in our memory and may only make async-signal-safe calls.
struct ExecPlan {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> programs;  // tried in order, as a PATH search does
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<char*> program_ptrs;
  int stdin_fd = -1;   // the child's end of its standard input
  int stdout_fd = -1;  // the child's end of its standard output
  bool discard_stderr = false;
  pid_t parent = -1;    // this process
  int start_error = 0;  // written by a child that could not start, before it exits
};

// The candidates for argv[0]: itself, or with PATH search each PATH folder joined
// with it (an empty entry is the current folder; no PATH means /bin:/usr/bin).
std::vector<std::string> program_candidates(const ChildSpec& launch) {
  const std::string& program = launch.argv[0];
  if (!launch.search_path || program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', start);
    const std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// The child, from its start to exec. It shares our memory and our suspended keeper's
// thread state (CLONE_VM | CLONE_VFORK), so it makes only system calls and writes
// nothing but `start_error`. It starts with every signal blocked (the keeper's mask),
// so no handler of ours runs in it.
__attribute__((no_sanitize("address", "undefined"))) int exec_child(void* arg) {
  ExecPlan& plan = *static_cast<ExecPlan*>(arg);
  auto give_up = [&plan](int error) {
    plan.start_error = error;
    ::_exit(127);  // a shell's status for a program it could not run; start_error says why
  };
  // Dies with the thread that started it, which lives as long as the child does; then
  // makes sure that thread's process had not already gone before this took effect.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != plan.parent) ::_exit(127);

  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0) give_up(errno);
  if (plan.discard_stderr) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0) give_up(errno);
    if (null_fd != 2) {
      if (::dup2(null_fd, 2) < 0) give_up(errno);
      ::close(null_fd);
    }
  }
  // Our handlers are not the child's: every caught signal back to its default, and
  // SIGPIPE and SIGXFSZ too, whatever this process does with them (it ignores both
  // for itself). exec would reset the caught ones, but only after a signal unblocked
  // below could have run a handler here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || sig == SIGXFSZ || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &default_action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child is single-threaded

  bool denied = false;
  int error = ENOENT;
  for (char* const* program = plan.program_ptrs.data(); *program != nullptr; ++program) {
    ::execve(*program, plan.argv.data(), plan.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      give_up(error);  // found, but it does not run
    }
  }
  give_up(denied ? EACCES : error);
  return 127;
}

// Starts the child as posix_spawn does (sharing our memory until it execs, so that a
// large process is not copied) from the calling thread, which becomes its parent.
// The child's start error, or its pid.
Result<pid_t, int> start_child(ExecPlan& plan) {
  // exec_child makes system calls from a few small frames: 64 KiB leaves ample room.
  constexpr std::size_t kChildStack = std::size_t{64} * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(errno);
  // Returns once the child has exec'd or exited.
  const pid_t child =
      ::clone(exec_child, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::munmap(stack, kChildStack);
  if (child < 0) return fail(clone_error);
  if (plan.start_error != 0) {
    int raw = 0;
    while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(plan.start_error);
  }
  return child;
}

}  // namespace

// Starts the child from its own thread and reaps it there, so that the child's parent
// thread lives exactly as long as the child. The child is reaped only under the mutex
// and signalled only under it while not yet reaped, so a pid that may have been reused
// is never signalled.
struct ChildProcess::Keeper {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;  // the start was tried: `pid` or `start_error` tells how it went
  pid_t pid = -1;
  int start_error = 0;
  std::optional<ExitStatus> status;
  std::thread thread;

  void launch_and_reap(ExecPlan& plan) {
    // Signals to the process go to its other threads; the child starts with this mask.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    auto child = start_child(plan);
    announce(child ? *child : -1, child ? 0 : child.error());
    if (child) reap_when_ended(*child);
  }

  void announce(pid_t child, int error) {
    std::lock_guard lock(mutex);
    pid = child;
    start_error = error;
    started = true;
    changed.notify_all();
  }

  void reap_when_ended(pid_t child) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex);
    if (!status) status = reap_locked(child, 0);
    changed.notify_all();
  }

  // With the mutex held. Blocks only when `flags` has no WNOHANG; nullopt while the
  // child runs (WNOHANG).
  std::optional<ExitStatus> reap_locked(pid_t child, int flags) {
    for (;;) {
      int raw = 0;
      const pid_t r = ::waitpid(child, &raw, flags);
      if (r == child) return decode_status(raw);
      if (r == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // Reaped behind our back (SIGCHLD ignored): it has ended, and its pid may
      // already belong to another process, so it must never be signalled again.
      return ExitStatus{ExitStatus::Kind::Exited, -1};
    }
  }
};

Result<ChildProcess, int> ChildProcess::spawn(const ChildSpec& launch) {
  if (launch.argv.empty()) return fail(EINVAL);

  int in_pipe[2] = {-1, -1};   // child's stdin: [0] child reads, [1] we write
  int out_pipe[2] = {-1, -1};  // child's stdout: [0] we read, [1] child writes
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
  };
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return fail(e);
  }
  for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) {
    *fd = above_std_streams(*fd);
    if (*fd < 0) {
      int e = errno;
      close_all();
      return fail(e);
    }
  }

  ExecPlan plan;
  plan.args = launch.argv;
  plan.env = child_environment(launch.env);
  plan.programs = program_candidates(launch);
  plan.argv = pointers_to(plan.args);
  plan.envp = pointers_to(plan.env);
  plan.program_ptrs = pointers_to(plan.programs);
  // dup2 in the child clears close-on-exec on the copies; the originals close at exec.
  plan.stdin_fd = in_pipe[0];
  plan.stdout_fd = out_pipe[1];
  plan.discard_stderr = launch.stderr_mode == ChildStderr::Discard;
  plan.parent = ::getpid();

  auto keeper = std::make_unique<Keeper>();
  try {
    keeper->thread = std::thread([k = keeper.get(), &plan] { k->launch_and_reap(plan); });
  } catch (const std::system_error& e) {
    close_all();
    return fail(e.code().value() != 0 ? e.code().value() : EAGAIN);
  }
  int start_error = 0;
  {
    std::unique_lock lock(keeper->mutex);
    keeper->changed.wait(lock, [&] { return keeper->started; });
    start_error = keeper->start_error;
  }
  // The keeper is done with the plan, and the child holds its own copies of its ends
  // of the pipes (or never started).
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (start_error != 0) {
    keeper->thread.join();
    close_all();
    return fail(start_error);
  }

  ChildProcess child;
  child.pid_ = keeper->pid;
  child.keeper_ = std::move(keeper);
  child.stdin_fd_ = std::exchange(in_pipe[1], -1);
  child.stdout_fd_ = std::exchange(out_pipe[0], -1);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      keeper_(std::move(other.keeper_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (keeper_) {
    terminate_and_wait();
    keeper_->thread.join();
    keeper_.reset();
  }
  pid_ = -1;
}

bool ChildProcess::reaped() const {
  if (!keeper_) return false;
  std::lock_guard lock(keeper_->mutex);
  return keeper_->status.has_value();
}

Result<void, int> ChildProcess::write_all(std::span<const std::uint8_t> bytes) {
  if (stdin_fd_ < 0) return fail(EBADF);
  SigpipeGuard guard;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t, int> ChildProcess::read_some(std::span<std::uint8_t> out) {
  if (stdout_fd_ < 0) return fail(EBADF);
  for (;;) {
    ssize_t n = ::read(stdout_fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno);
  }
}

Result<std::optional<std::size_t>, int> ChildProcess::read_some_for(std::span<std::uint8_t> out,
                                                                    std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return fail(EBADF);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{stdout_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, poll_ms(deadline - Clock::now()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (rc == 0) return std::optional<std::size_t>{};
    // Readable, closed or failed: read returns at once in every case.
    auto n = read_some(out);
    if (!n) return fail(n.error());
    return std::optional<std::size_t>{*n};
  }
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }

Result<std::optional<ExitStatus>, int> ChildProcess::try_wait() {
  if (!keeper_) return fail(ECHILD);
  std::lock_guard lock(keeper_->mutex);
  if (keeper_->status) return keeper_->status;
  // The keeper may not have seen the end yet: look without waiting, and reap here.
  keeper_->status = keeper_->reap_locked(pid_, WNOHANG);
  if (keeper_->status) keeper_->changed.notify_all();
  return keeper_->status;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (!keeper_) return std::nullopt;
  std::unique_lock lock(keeper_->mutex);
  keeper_->changed.wait_for(lock, timeout, [&] { return keeper_->status.has_value(); });
  return keeper_->status;
}

ExitStatus ChildProcess::wait() {
  if (!keeper_) return ExitStatus{ExitStatus::Kind::Exited, -1};  // moved from: no child
  std::unique_lock lock(keeper_->mutex);
  keeper_->changed.wait(lock, [&] { return keeper_->status.has_value(); });
  return *keeper_->status;
}

void ChildProcess::kill() {
  if (!keeper_) return;
  std::lock_guard lock(keeper_->mutex);
  if (!keeper_->status) ::kill(pid_, SIGKILL);
}

ExitStatus ChildProcess::terminate_and_wait() {
  kill();
  return wait();
}

CapturedRun run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        std::size_t max_output) {
  CapturedRun run;
  const auto deadline = Clock::now() + timeout;
  auto started =
      ChildProcess::spawn(ChildSpec{.argv = argv, .search_path = true, .env = {}, .stderr_mode = ChildStderr::Discard});
  if (!started) {
    run.outcome = CapturedRun::Outcome::NotStarted;
    run.start_error = started.error();
    return run;
  }
  ChildProcess& child = *started;
  child.close_stdin();

  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
  };
  std::vector<std::uint8_t> buffer(std::size_t{64} << 10);  // a Linux pipe's capacity: one read empties it
  bool timed_out = false;
  for (;;) {
    auto n = child.read_some_for(buffer, left());
    if (!n) break;  // a read error ends the capture like end of stream
    if (!*n) {
      timed_out = true;
      break;
    }
    if (**n == 0) break;
    std::size_t room = max_output - std::min(max_output, run.stdout_text.size());
    std::size_t take = std::min(room, **n);
    run.stdout_text.append(reinterpret_cast<const char*>(buffer.data()), take);
    if (take < **n) run.stdout_truncated = true;
  }
  child.close_stdout();
  std::optional<ExitStatus> status;
  if (!timed_out) status = child.wait_for(left());
  if (!status) {
    child.terminate_and_wait();
    run.outcome = CapturedRun::Outcome::TimedOut;
    return run;
  }
  run.outcome = CapturedRun::Outcome::Exited;
  run.status = *status;
  return run;
}

}  // namespace tvx
