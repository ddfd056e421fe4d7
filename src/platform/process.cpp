#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace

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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the copies; the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (launch.stderr_mode == ChildStderr::Discard) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with no blocked signals and SIGPIPE at its default, whatever
  // this process does with them.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = launch.argv;
  std::vector<std::string> env = child_environment(launch.env);
  std::vector<char*> argv = pointers_to(args);
  std::vector<char*> envp = pointers_to(env);

  pid_t pid = -1;
  const bool search = launch.search_path && launch.argv[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    close_all();
    return fail(rc);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = in_pipe[1];
  child.stdout_fd_ = out_pipe[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ > 0 && !status_) terminate_and_wait();
  pid_ = -1;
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

Result<std::optional<std::size_t>, int> ChildProcess::read_some_for(
    std::span<std::uint8_t> out, std::chrono::milliseconds timeout) {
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
  if (status_) return status_;
  if (pid_ <= 0) return fail(ECHILD);
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(raw);
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored): it has ended, and its pid may
      // already belong to another process, so it must never be signalled again.
      status_ = ExitStatus{ExitStatus::Kind::Exited, -1};
      return status_;
    }
    return fail(errno);
  }
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (auto s = try_wait(); s && *s) return *s;
  if (pid_ <= 0) return std::nullopt;

#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      int rc = ::poll(&p, 1, poll_ms(deadline - Clock::now()));
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    ::close(pidfd);
    if (auto s = try_wait(); s && *s) return *s;
    return std::nullopt;
  }
#endif
  // No pidfd on this kernel: poll the status with a short sleep.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait(); s && *s) return *s;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

ExitStatus ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return ExitStatus{ExitStatus::Kind::Exited, -1};  // moved from: no child
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = decode_status(raw);
      return *status_;
    }
    if (r < 0 && errno == EINTR) continue;
    status_ = ExitStatus{ExitStatus::Kind::Exited, -1};  // ECHILD: reaped elsewhere
    return *status_;
  }
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

ExitStatus ChildProcess::terminate_and_wait() {
  kill();
  return wait();
}

CapturedRun run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        std::size_t max_output) {
  CapturedRun run;
  const auto deadline = Clock::now() + timeout;
  auto started = ChildProcess::spawn(
      ChildSpec{.argv = argv, .search_path = true, .env = {}, .stderr_mode = ChildStderr::Discard});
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
  std::vector<std::uint8_t> buffer(std::size_t{64} << 10);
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
