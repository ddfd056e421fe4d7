#include "platform/process_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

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

// A termination signal removes the temporary files still open, leaves what was renamed
// into place, and ends the process as the signal would have; one the parent ignored
// stays ignored.
TEST(ProcessStart, ATerminationSignalTakesTheOpenTemporaryFilesAlong) {
  namespace fs = std::filesystem;
  struct Case {
    int sig;
    bool ignored_by_parent;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {SIGINT, false, {"final"}},
      {SIGTERM, false, {"final"}},
      {SIGHUP, false, {"final"}},
      {SIGHUP, true, {"final", "open.part"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.sig) + (c.ignored_by_parent ? ", ignored" : ""));
    const test::TempDir dir("process_start");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(c.sig, c.ignored_by_parent ? SIG_IGN : SIG_DFL);
      remove_temp_files_on_termination_signals();
      auto open = OwnTempFile::create([&](int) { return dir / "open.part"; });
      auto renamed = OwnTempFile::create([&](int) { return dir / "renamed.part"; });
      if (!open || !renamed || renamed->rename_onto(dir / "final") != 0) ::_exit(1);
      {
        auto dropped = OwnTempFile::create([&](int) { return dir / "dropped.part"; });
      }
      ::kill(::getpid(), c.sig);
      ::_exit(0);  // leaves open.part: only a handler could have removed it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.ignored_by_parent) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    }
    EXPECT_EQ(test::names_in(dir.path()), c.left);
  }
}

}  // namespace
}  // namespace tvx
