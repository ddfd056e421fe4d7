#include "platform/process_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/folder_names.h"
#include "common/temp_dir.h"
#include "platform/own_temp_file.h"

namespace tvx {
namespace {

// Runs `body` in a child with the given standard descriptors closed first; the
// child's exit code is the body's.
int in_child_with_closed(std::initializer_list<int> closed, int (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// 0 when the standard descriptors are all open and a newly opened file takes none.
int standard_fds_are_taken() {
  if (!ensure_standard_fds_open()) return 1;
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) return 2;
  const int file = ::open("/dev/null", O_RDONLY);
  if (file <= 2) return 3;
  if (::write(1, "x", 1) != 1 || ::write(2, "x", 1) != 1) return 4;
  return 0;
}

TEST(ProcessStart, ClosedStandardDescriptorsAreFilledBeforeAnyFileTakesThem) {
  for (const auto& closed : {std::initializer_list<int>{1}, {2}, {1, 2}, {0, 1, 2}, {0}, {}}) {
    std::string which;
    for (int fd : closed) which += std::to_string(fd) + " ";
    EXPECT_EQ(in_child_with_closed(closed, standard_fds_are_taken), 0) << "closed: " << which;
  }
}

// 0 when a write past the file-size limit fails with EFBIG instead of killing.
int oversize_write_fails() {
  ignore_write_signals();
  char name[] = "/tmp/tvx_fsize_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return 1;
  ::unlink(name);
  const struct rlimit limit = {16, 16};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  const char bytes[64] = {};
  const ssize_t n = ::write(fd, bytes, sizeof bytes);
  if (n == 16) return ::write(fd, bytes, sizeof bytes) == -1 && errno == EFBIG ? 0 : 3;
  return n == -1 && errno == EFBIG ? 0 : 4;
}

TEST(ProcessStart, AFileSizeLimitIsAWriteErrorNotADeath) {
  EXPECT_EQ(in_child_with_closed({}, oversize_write_fails), 0);
}

// How the child meets the signal: sent to itself, or made by a real fault.
void send_to_self(int sig) { ::kill(::getpid(), sig); }

void write_through_null(int) {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// A mapped file cut short under the mapping, as a model file truncated while in use.
void read_past_a_truncated_mapping(int) {
  char name[] = "/tmp/tvx_sigbus_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0 || ::unlink(name) != 0 || ::ftruncate(fd, 4096) != 0) return;
  void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED || ::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] const volatile char byte = *static_cast<const volatile char*>(mapped);
}

void abort_as_a_broken_invariant_does(int) { std::abort(); }

void exit_7(int) { ::_exit(7); }

// Every signal that would end the process removes the temporary files still open,
// leaves what was renamed into place, and ends the process as the signal would have,
// a real fault included; one the parent ignored stays ignored, and one that had a
// handler before (a sanitizer's) keeps it.
TEST(ProcessStart, ATerminationSignalTakesTheOpenTemporaryFilesAlong) {
  namespace fs = std::filesystem;
  enum class Before : std::uint8_t { Default, Ignored, Handled };
  struct Case {
    int sig;
    Before before;
    void (*meet)(int) = send_to_self;
  };
  std::vector<Case> cases;
  for (const int sig : {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2,      SIGALRM, SIGVTALRM,
                        SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT, SIGSYS,       SIGTRAP, SIGABRT,
                        SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGRTMIN,  SIGRTMIN + 1, SIGRTMAX})
    cases.push_back({sig, Before::Default});
  cases.push_back({SIGSEGV, Before::Default, write_through_null});
  cases.push_back({SIGBUS, Before::Default, read_past_a_truncated_mapping});
  cases.push_back({SIGABRT, Before::Default, abort_as_a_broken_invariant_does});
  cases.push_back({SIGHUP, Before::Ignored});
  cases.push_back({SIGUSR1, Before::Ignored});
  cases.push_back({SIGSEGV, Before::Handled});
  cases.push_back({SIGTERM, Before::Handled});

  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.sig) + (c.meet != send_to_self ? ", a real fault" : "") +
                 (c.before == Before::Ignored   ? ", ignored"
                  : c.before == Before::Handled ? ", handled"
                                                : ""));
    const test::TempDir dir("process_start");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const struct rlimit no_core = {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(c.sig, c.before == Before::Ignored ? SIG_IGN : c.before == Before::Handled ? exit_7 : SIG_DFL);
      remove_temp_files_on_termination_signals();
      auto open = OwnTempFile::create([&](int) { return dir / "open.part"; });
      auto renamed = OwnTempFile::create([&](int) { return dir / "renamed.part"; });
      if (!open || !renamed || renamed->rename_onto(dir / "final") != 0) ::_exit(1);
      {
        auto dropped = OwnTempFile::create([&](int) { return dir / "dropped.part"; });
      }
      c.meet(c.sig);
      ::_exit(0);  // leaves open.part: only a handler could have removed it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    switch (c.before) {
      case Before::Default:
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"final"});
        break;
      case Before::Ignored:
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"final", "open.part"}));
        break;
      case Before::Handled:
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
        EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"final", "open.part"}));
        break;
    }
  }
}

}  // namespace
}  // namespace tvx
