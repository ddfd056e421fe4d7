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

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP, which
// no handler sees, and SIGPIPE and SIGXFSZ, which the program ignores. The real-time
// signals join them at run time (SIGRTMIN is no constant). The faults are among them:
// the handler takes no lock and reads only the table of own_temp_file.h, which checks
// each path before it is unlinked, and the default action that follows still dumps
// core, with the faulting frame below the handler's.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGSEGV,   SIGBUS, SIGFPE,  SIGILL,  SIGABRT, SIGTRAP, SIGSYS,
};

std::atomic<bool> g_ending{false};

void on_ending_signal(int sig) {
  // A signal on another thread while an ending is under way waits for it to end the
  // process: the first could otherwise be cut short before its files are gone, and a
  // fault returned from would only come back.
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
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

// Only a signal still at its default action: one left ignored stays ignored, and a
// handler installed before main (a sanitizer's) stays in charge.
void cover(int sig, const struct sigaction& action) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  ::sigaction(sig, &action, nullptr);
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
  action.sa_handler = on_ending_signal;
  action.sa_flags = SA_RESTART;
  // Nothing interrupts the handler on its thread; a fault inside it ends the process
  // at once with the default action.
  sigfillset(&action.sa_mask);
  for (const int sig : kEndingSignals) cover(sig, action);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) cover(sig, action);
#endif
}

}  // namespace tvx
