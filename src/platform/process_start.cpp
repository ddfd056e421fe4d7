#include "platform/process_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/own_temp_file.h"

namespace tvx {

namespace {

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_ending{false};

void on_termination_signal(int sig) {
  // A second signal on another thread leaves the ending to the first, which could
  // otherwise be cut short before its files are gone.
  if (g_ending.exchange(true)) return;
  remove_own_temp_files();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(sig);
}

}  // namespace

bool ensure_standard_fds_open() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!is_closed(fd)) continue;
    // The lowest free descriptor is `fd` itself, as every lower one is open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == -1) return false;
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

void ignore_write_signals() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void remove_temp_files_on_termination_signals() noexcept {
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  action.sa_flags = SA_RESTART;
  // One handler at a time on a thread, whichever of the signals comes.
  sigemptyset(&action.sa_mask);
  for (const int sig : kTerminationSignals) sigaddset(&action.sa_mask, sig);
  for (const int sig : kTerminationSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace tvx
