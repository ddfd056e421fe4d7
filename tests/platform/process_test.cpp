#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/bounded_call.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;

// Every test must leave no child behind, running or unreaped.
void expect_no_children() {
  int raw = 0;
  errno = 0;
  pid_t r = ::waitpid(-1, &raw, WNOHANG);
  EXPECT_EQ(r, -1) << "a child is still running or was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_to_end(ChildProcess& child) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = child.read_some(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

ChildProcess spawn_ok(ChildSpec launch) {
  auto child = ChildProcess::spawn(launch);
  if (!child) ADD_FAILURE() << "spawn failed: errno " << child.error();
  return std::move(*child);
}

class Process : public ::testing::Test {
 protected:
  void TearDown() override { expect_no_children(); }
};

TEST_F(Process, PipesCarryBytesBothWaysAndEndOfInputEndsTheChild) {
  ChildProcess child = spawn_ok({.argv = {"/bin/cat"}});
  std::string big(300'000, 'x');  // more than a pipe holds: cat must be reading meanwhile
  big += "end";
  std::string echoed;
  {
    // Write and read on one thread in slices so neither pipe fills up.
    std::size_t sent = 0;
    std::uint8_t buf[65536];
    while (sent < big.size()) {
      std::size_t n = std::min<std::size_t>(4096, big.size() - sent);
      ASSERT_TRUE(child.write_all(bytes_of(std::string_view(big).substr(sent, n))));
      sent += n;
      while (echoed.size() < sent) {
        auto got = child.read_some(std::span(buf, sent - echoed.size()));
        ASSERT_TRUE(got && *got > 0);
        echoed.append(reinterpret_cast<const char*>(buf), *got);
      }
    }
  }
  child.close_stdin();
  echoed += read_to_end(child);
  EXPECT_EQ(echoed, big);
  ExitStatus status = child.wait();
  EXPECT_TRUE(status.success());
  EXPECT_TRUE(child.reaped());
}

TEST_F(Process, EnvironmentChangesApplyInOrderOverTheInheritedOnes) {
  ChildProcess child =
      spawn_ok({.argv = {"/bin/sh", "-c", R"(printf '%s|%s|%s' "$TVX_A" "${TVX_B-unset}" "${PATH:+path}")"},
                .env = {{"TVX_A", "one"}, {"TVX_B", "two"}, {"TVX_A", "three"}, {"TVX_B", std::nullopt}}});
  EXPECT_EQ(read_to_end(child), "three|unset|path");
  EXPECT_TRUE(child.wait().success());
}

TEST_F(Process, WritingToAChildThatEndedIsAnErrorNotADeath) {
  // SIGPIPE at its default for the duration: a raised signal would end the test.
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  ChildProcess child = spawn_ok({.argv = {"/bin/true"}});
  child.wait();
  std::string frame(200'000, 'f');
  auto written = child.write_all(bytes_of(frame));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the write left a SIGPIPE pending";

  child.close_stdin();
  auto after_close = child.write_all(bytes_of("BYE!"));
  ASSERT_FALSE(after_close.has_value());
  EXPECT_EQ(after_close.error(), EBADF);
  ::signal(SIGPIPE, previous);
}

// The signal masks a child starts with, read from its own /proc status: "SigIgn"
// (ignored), "SigCgt" (caught), "SigBlk" (blocked).
std::uint64_t child_signal_mask(std::string_view line_name, std::string_view status) {
  const std::string key = std::string("\n").append(line_name).append(":");
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) return ~std::uint64_t{0};
  return std::stoull(std::string(status.substr(at + key.size(), 24)), nullptr, 16);
}

constexpr std::uint64_t bit_of(int sig) { return std::uint64_t{1} << (sig - 1); }

// What the tool ignores for itself (a closed pipe, a file-size limit) and the handler
// it sets on the ending signals are not the child's: it starts with them at their
// default and nothing blocked, while a signal the tool's own parent left ignored
// (nohup's SIGHUP) stays ignored for it too.
TEST_F(Process, AChildStartsWithTheDefaultDispositionsOfWhatTheToolChanged) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction caught {};
  caught.sa_handler = [](int) {};
  struct sigaction old_pipe {
  }, old_fsize{}, old_hup{}, old_usr1{};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGXFSZ, &ignore, &old_fsize);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  ::sigaction(SIGUSR1, &caught, &old_usr1);
  ChildProcess child = spawn_ok({.argv = {"/bin/cat", "/proc/self/status"}});
  const std::string status = read_to_end(child);
  EXPECT_TRUE(child.wait().success());
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGXFSZ, &old_fsize, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  // Only these four: the test's own parent may have left others ignored.
  const std::uint64_t changed = bit_of(SIGPIPE) | bit_of(SIGXFSZ) | bit_of(SIGHUP) | bit_of(SIGUSR1);
  EXPECT_EQ(child_signal_mask("SigIgn", status) & changed, bit_of(SIGHUP)) << status;
  EXPECT_EQ(child_signal_mask("SigCgt", status) & changed, 0u) << status;
  EXPECT_EQ(child_signal_mask("SigBlk", status), 0u) << status;
}

TEST_F(Process, StartFailuresReportTheSystemError) {
  auto dir = std::filesystem::temp_directory_path() / ("tvx_process_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto not_executable = dir / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  std::filesystem::permissions(not_executable,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const struct {
    std::vector<std::string> argv;
    bool search_path;
    int error;
  } cases[] = {
      {{(dir / "missing").string()}, false, ENOENT},
      {{not_executable.string()}, false, EACCES},
      {{dir.string()}, false, EACCES},
      {{"tvx-no-such-program-anywhere"}, true, ENOENT},
      {{"cat"}, false, ENOENT},  // no PATH search unless asked: "cat" in the current folder
      {{}, false, EINVAL},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn({.argv = c.argv, .search_path = c.search_path});
    ASSERT_FALSE(child.has_value()) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(child.error(), c.error) << (c.argv.empty() ? "" : c.argv[0]);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Process, OurPipeEndsDoNotLeakIntoOtherChildren) {
  // If cat's stdin write end leaked into the second child, cat would never see the end
  // of its input while that child lives.
  ChildProcess cat = spawn_ok({.argv = {"/bin/cat"}});
  ChildProcess sleeper = spawn_ok({.argv = {"/bin/sleep", "300"}});
  cat.close_stdin();
  std::uint8_t buf[16];
  auto got = cat.read_some_for(buf, 60s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << "cat's output did not end";
  EXPECT_EQ(**got, 0u);
  auto status = cat.wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // sleeper's destructor kills and reaps it.
}

TEST_F(Process, BoundedWaitThenTerminateLeavesNothingBehind) {
  ChildProcess child = spawn_ok({.argv = {"/bin/sleep", "300"}});
  auto early = child.try_wait();
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  EXPECT_FALSE(child.wait_for(30ms).has_value());
  std::uint8_t buf[4];
  auto nothing = child.read_some_for(buf, 30ms);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  ExitStatus status = child.terminate_and_wait();
  EXPECT_EQ(status.kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(status.value, SIGKILL);
  // Once reaped, the status stays and nothing is signalled again.
  child.kill();
  auto again = child.try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->value, SIGKILL);
}

TEST_F(Process, DroppingARunningChildKillsAndReapsIt) {
  {
    ChildProcess child = spawn_ok({.argv = {"/bin/sleep", "300"}});
    ChildProcess moved = std::move(child);
    ChildProcess target = spawn_ok({.argv = {"/bin/sleep", "300"}});
    target = std::move(moved);  // the replaced child is killed and reaped here
    EXPECT_GT(target.pid(), 0);
  }
  expect_no_children();
}

TEST_F(Process, ExitStatusTellsCodesFromSignals) {
  ChildProcess code = spawn_ok({.argv = {"/bin/sh", "-c", "exit 7"}});
  ExitStatus s = code.wait();
  EXPECT_EQ(s.kind, ExitStatus::Kind::Exited);
  EXPECT_EQ(s.value, 7);
  EXPECT_FALSE(s.success());
  ChildProcess sig = spawn_ok({.argv = {"/bin/sh", "-c", "kill -TERM $$"}});
  s = sig.wait();
  EXPECT_EQ(s.kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(s.value, SIGTERM);
}

TEST_F(Process, StandardErrorIsInheritedOrDiscardedAsAsked) {
  // Put a pipe in place of our own stderr for the duration, to see what the child
  // writes to the inherited one.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int saved = ::dup(2);
  ::dup2(pipe_fds[1], 2);
  for (ChildStderr mode : {ChildStderr::Inherit, ChildStderr::Discard}) {
    std::string word = mode == ChildStderr::Inherit ? "inherited" : "discarded";
    ChildProcess child = spawn_ok({.argv = {"/bin/sh", "-c", "echo " + word + " >&2"}, .stderr_mode = mode});
    child.wait();
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string seen;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) seen.append(buf, n);
  ::close(pipe_fds[0]);
  EXPECT_EQ(seen, "inherited\n");
}

TEST_F(Process, RunCaptureCollectsOutputWithinItsTimeLimit) {
  CapturedRun ok = run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"}, 60s);
  EXPECT_EQ(ok.outcome, CapturedRun::Outcome::Exited);
  EXPECT_EQ(ok.status.value, 3);
  EXPECT_EQ(ok.stdout_text, "out\n");  // stderr discarded, stdin empty
  EXPECT_FALSE(ok.stdout_truncated);

  CapturedRun reads_stdin = run_capture({"cat"}, 60s);
  EXPECT_EQ(reads_stdin.outcome, CapturedRun::Outcome::Exited);
  EXPECT_TRUE(reads_stdin.status.success());
  EXPECT_EQ(reads_stdin.stdout_text, "");

  // What came before the time limit is kept. The limit runs from before the shell
  // starts, so one that ends before the shell has written anything is tried again,
  // ten times as long.
  CapturedRun slow;
  for (auto limit = 200ms; limit <= 20s; limit *= 10) {
    slow = run_capture({"sh", "-c", "echo partial; exec sleep 300"}, limit);
    EXPECT_EQ(slow.outcome, CapturedRun::Outcome::TimedOut);
    if (!slow.stdout_text.empty()) break;
  }
  EXPECT_EQ(slow.stdout_text, "partial\n");

  // Closes its output but keeps running: the wait for its end is bounded too.
  CapturedRun silent = run_capture({"sh", "-c", "exec >&-; exec sleep 300"}, 200ms);
  EXPECT_EQ(silent.outcome, CapturedRun::Outcome::TimedOut);

  CapturedRun capped = run_capture({"printf", "0123456789"}, 60s, 4);
  EXPECT_EQ(capped.outcome, CapturedRun::Outcome::Exited);
  EXPECT_EQ(capped.stdout_text, "0123");
  EXPECT_TRUE(capped.stdout_truncated);

  CapturedRun missing = run_capture({"tvx-no-such-program-anywhere", "-q"}, 60s);
  EXPECT_EQ(missing.outcome, CapturedRun::Outcome::NotStarted);
  EXPECT_EQ(missing.start_error, ENOENT);
}

// Waits up to `limit` for the child `pid` of this process to end; its status, or -1.
int wait_child_for(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) return raw;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Alive and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(") ");
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Running with no signal sent to it still pending: a fatal signal stays pending (or
// turns the process into a zombie) until the process is gone.
bool running_unsignalled(pid_t pid) {
  if (!running(pid)) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  int masks = 0;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    if (line.find_first_not_of("0\t ", line.find(':') + 1) != std::string::npos) return false;
    ++masks;
  }
  return masks == 2;
}

// A host that cancels sends SIGTERM (or worse): the children must not outlive the
// process. The child here is started from a thread that has ended long before, as the
// engine's loader thread starts the MLX sidecar, so it is bound to more than the
// thread that asked for it.
TEST_F(Process, AChildDiesWithTheProcessThatStartedIt) {
  // Orphans come to this process, so the grandchild can be waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    std::optional<ChildProcess> child;
    pid_t starter = -1;
    std::thread([&] {
      starter = ::gettid();
      auto started = ChildProcess::spawn({.argv = {"/bin/sleep", "300"}});
      if (started) child.emplace(std::move(*started));
    }).join();
    const pid_t ids[2] = {child ? child->pid() : -1, starter};
    if (::write(report[1], ids, sizeof ids) != static_cast<ssize_t>(sizeof ids)) ::_exit(2);
    for (;;) ::pause();  // ends by the signal below, destroying nothing
  }
  ::close(report[1]);
  pid_t ids[2] = {-1, -1};
  ASSERT_EQ(::read(report[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  ::close(report[0]);
  const pid_t grandchild = ids[0];
  const pid_t starter = ids[1];
  ASSERT_GT(grandchild, 0);

  // The kernel sends a child bound to a thread its signal as that thread exits, before
  // the thread leaves the process's task list.
  const std::string starter_task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(starter);
  EXPECT_TRUE(test::comes_true_within(60s, [&] { return !std::filesystem::exists(starter_task); }))
      << "the thread that started the child did not end";
  EXPECT_TRUE(running_unsignalled(grandchild)) << "the child must outlive the thread that started it";
  ASSERT_EQ(::kill(parent, SIGTERM), 0);
  const int parent_status = wait_child_for(parent, 60s);
  EXPECT_TRUE(WIFSIGNALED(parent_status) && WTERMSIG(parent_status) == SIGTERM) << parent_status;
  const int child_status = wait_child_for(grandchild, 60s);
  if (child_status == -1) {
    ADD_FAILURE() << "the child outlived the process that started it";
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
  } else {
    EXPECT_TRUE(WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGTERM) << child_status;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tvx
