// The executable, run as a hostile or careless caller might run it: it reports nothing
// about itself outside the run, survives huge arguments and closed standard streams,
// refuses to write its mattes over its own input frames, turns a file-size limit
// into an error instead of dying, writes mattes whose names are as long as a file
// name may be, and leaves no temporary file when a signal ends it.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cli_test_util.h"
#include "common/folder_names.h"
#include "pipeline/png_files.h"
#include "platform/unique_fd.h"
#include "shell_run.h"

namespace tvx {
namespace {

using test::names_in;

namespace fs = std::filesystem;
using testing::ProcessLaunch;
using testing::ProcessResult;

constexpr std::uint32_t kFirst = 1001;
constexpr std::uint32_t kLast = 1006;
constexpr std::uint32_t kBigWidth = 1920;
constexpr std::uint32_t kBigHeight = 1080;
constexpr std::uint32_t kBigLast = kFirst + 23;

std::string frame_name(std::uint32_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "frame_%05u.png", n);
  return buf;
}

std::string file_bytes(const fs::path& path) { return testing::slurp(path); }

class SafeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    exe_ = testing::built_program("tovarenix");
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    dir_ = fs::temp_directory_path() / ("tvx_safe_run_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    for (std::uint32_t n = kFirst; n <= kLast; ++n)
      tvx::testing::write_rgb_png(frames() / frame_name(n), 48, 32, static_cast<std::uint8_t>(n % 200));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path frames() const { return dir_ / "frames"; }
  fs::path out() const { return dir_ / "out"; }
  fs::path home() const { return dir_ / "home"; }
  static fs::path stand_in_models() { return fs::path(TVX_BINARY_DIR) / "stand_in_models" / "models"; }
  bool have_runtime() const { return fs::exists(exe_.parent_path() / "libonnxruntime.so"); }

  std::vector<std::string> run_args(const fs::path& outputdir, const std::string& backend = "cpu") const {
    // clang-format off
    return {"--network", "x", "-q", "0", "-g", "1", "--video", frames().string(), "-p", "frame_%05d.png",
            "--outputdir", outputdir.string(), "--startFrame", std::to_string(kFirst),
            "--endFrame", std::to_string(kLast), "--enginecache", (dir_ / "cache").string(),
            "--models", stand_in_models().string(), "--backend", backend};
    // clang-format on
  }

  // The tool under /bin/sh, which first runs `before` (limits, redirections of its
  // own) and records its pid, then becomes the tool: the pid is the tool's. The
  // environment is clean: nothing of the test's own reaches the tool.
  ProcessResult tovarenix(const std::vector<std::string>& args, const std::string& before = "",
                          const std::string& redirections = "") {
    ProcessLaunch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c",
                   "echo $$ > '" + (dir_ / "pid").string() + "'; " + before + " exec \"$0\" \"$@\" " + redirections,
                   exe_.string()};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = {"PATH=/usr/bin:/bin", "HOME=" + home().string(), "LC_ALL=C.UTF-8"};
    ProcessResult r = testing::run_process(launch);
    EXPECT_FALSE(r.timed_out) << "tovarenix did not end in time";
    return r;
  }

  std::string last_pid() const {
    std::string pid = file_bytes(dir_ / "pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
  }

  // What the runtime's usage reporting would leave: its store under HOME, and its
  // per-process log in /tmp, created or truncated since `launched`. An older log at
  // that name is another process's that had the same pid.
  void expect_no_telemetry_traces(const std::string& what, std::time_t launched) const {
    EXPECT_FALSE(fs::exists(home() / ".cache" / "Microsoft")) << what;
    const std::string pid = last_pid();
    ASSERT_FALSE(pid.empty()) << what;
    const fs::path log = fs::path("/tmp") / ("mat-debug-" + pid + ".log");
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0) {
      EXPECT_LT(st.st_mtime, launched) << what << ": " << log;
    }
  }

  // The tool started in the background through /bin/sh, which runs `before` first;
  // its streams go to files. Every signal starts at its default action, whatever the
  // test's own caller ignores, unless `before` says otherwise.
  pid_t start_tovarenix(const std::vector<std::string>& args, const std::string& before) const {
    std::vector<std::string> words = {"/bin/sh", "-c",
                                      before + " exec \"$0\" \"$@\" </dev/null >'" + (dir_ / "out.txt").string() +
                                          "' 2>'" + (dir_ / "err.txt").string() + "'",
                                      exe_.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home().string(), "LC_ALL=C.UTF-8"};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& w : words) argv.push_back(w.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
  }

  // Large frames, so that a matte takes a while to write; one file, linked. Returns
  // their folder.
  fs::path big_frames() const {
    std::vector<std::uint8_t> rgb(std::size_t{kBigWidth} * kBigHeight * 3);
    for (std::uint32_t y = 0; y < kBigHeight; ++y)
      for (std::uint32_t x = 0; x < kBigWidth; ++x) {
        const bool subject = (x / 240 + y / 240) % 3 == 0;
        std::uint8_t* px = &rgb[(std::size_t{y} * kBigWidth + x) * 3];
        const auto grain = static_cast<std::uint8_t>((x * 7 + y * 13) % 17);
        px[0] = static_cast<std::uint8_t>(subject ? 230 - grain : 60 + grain);
        px[1] = static_cast<std::uint8_t>(subject ? 40 + grain : 60 + grain);
        px[2] = static_cast<std::uint8_t>(subject ? 40 : 70);
      }
    const fs::path big = dir_ / "big";
    tvx::testing::write_rgb_png(big / frame_name(kFirst), kBigWidth, kBigHeight, rgb);
    for (std::uint32_t n = kFirst + 1; n <= kBigLast; ++n)
      fs::create_hard_link(big / frame_name(kFirst), big / frame_name(n));
    return big;
  }

  std::vector<std::string> big_run_args(const fs::path& big, const fs::path& outputdir) const {
    std::vector<std::string> args = run_args(outputdir);
    args[std::find(args.begin(), args.end(), "--video") - args.begin() + 1] = big.string();
    args[std::find(args.begin(), args.end(), "--endFrame") - args.begin() + 1] = std::to_string(kBigLast);
    return args;
  }

  // Every matte is one whole PNG: the signature, then chunks up to IEND, nothing after.
  void expect_whole_mattes(const fs::path& dir) const {
    static const std::string kSignature = "\x89PNG\r\n\x1a\n";
    static const std::string kIendChunk = std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    for (std::uint32_t n = kFirst; n <= kLast; ++n) {
      const std::string bytes = file_bytes(dir / frame_name(n));
      EXPECT_TRUE(bytes.starts_with(kSignature)) << frame_name(n);
      EXPECT_TRUE(bytes.ends_with(kIendChunk)) << frame_name(n);
      EXPECT_EQ(bytes.find("IEND"), bytes.size() - 8) << frame_name(n);
      EXPECT_TRUE(tvx::testing::read_gray_png(dir / frame_name(n)).has_value()) << frame_name(n);
    }
  }

  fs::path exe_;
  fs::path dir_;
};

// The runtime reports usage unless told not to: a device id and an event store under
// HOME, a log per process in /tmp, lookups of an events host. No mode of the tool
// that loads the runtime may let it.
TEST_F(SafeRun, NoModeLeavesTheRuntimesUsageReportsBehind) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  const std::string vision = (stand_in_models() / "vision-encoder.onnx").string();
  const std::vector<std::pair<std::string, std::vector<std::string>>> modes = {
      {"run", run_args(out())},
      {"selfcheck", {"--selfcheck", "--models", stand_in_models().string(), "--backend", "cpu"}},
      {"encode-prompt",
       {"--encode-prompt", "person", "--models", testing::linked_stand_in_models(dir_ / "models").string()}},
      {"check-graph", {"--check-graph", vision, "--graph", "vision"}},
  };
  for (const auto& [what, args] : modes) {
    fs::remove_all(home());
    fs::create_directories(home());
    const std::time_t launched = std::time(nullptr);
    ProcessResult r = tovarenix(args);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    expect_no_telemetry_traces(what, launched);
  }
}

// Arguments of tens of kilobytes once overflowed the stack inside the runtime's usage
// reporting while its environment was made.
TEST_F(SafeRun, HugeArgumentsAreNoCrash) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  std::vector<std::string> long_network = run_args(out());
  long_network[1] = std::string(130000, 'n');
  ProcessResult run = tovarenix(long_network);
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 400);
  EXPECT_EQ(names_in(out()).size(), kLast - kFirst + 1);

  ProcessResult check = tovarenix({"--selfcheck", "--models", stand_in_models().string(), "--backend", "cpu",
                                   "--text_prompt", std::string(40000, 'p')});
  EXPECT_EQ(check.status, 0) << check.err.substr(0, 400);
}

// A matte named like its own input frame, in the frames' folder (directly, or through
// a link to it), would replace the frame: the run is refused before anything loads.
TEST_F(SafeRun, MattesNeverReplaceTheInputFrames) {
  std::vector<std::string> before;
  for (std::uint32_t n = kFirst; n <= kLast; ++n) before.push_back(file_bytes(frames() / frame_name(n)));
  const std::set<std::string> names = names_in(frames());
  fs::create_directory_symlink(frames(), dir_ / "frames_link");

  for (const fs::path& outputdir : {frames(), dir_ / "frames_link", dir_ / "frames_link" / "." / ""}) {
    SCOPED_TRACE(outputdir.string());
    ProcessResult r = tovarenix(run_args(outputdir, "null"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const fs::path matte = outputdir / frame_name(kFirst);
    const fs::path input = frames() / frame_name(kFirst);
    EXPECT_EQ(r.err, "tovarenix: matte " + matte.string() + " would overwrite input frame " + input.string() +
                         " (the same file); choose another --outputdir or --wprefix\n");
    EXPECT_EQ(names_in(frames()), names);
    for (std::uint32_t n = kFirst; n <= kLast; ++n)
      EXPECT_EQ(file_bytes(frames() / frame_name(n)), before[n - kFirst]) << frame_name(n);
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "prompts")) << "nothing is written before the refusal";
  }

  // Another prefix in the same folder is fine: the frames stay as they were.
  std::vector<std::string> args = run_args(frames(), "null");
  args.insert(args.end(), {"--wprefix", "matte_"});
  ProcessResult r = tovarenix(args);
  EXPECT_EQ(r.status, 0) << r.err;
  for (std::uint32_t n = kFirst; n <= kLast; ++n)
    EXPECT_EQ(file_bytes(frames() / frame_name(n)), before[n - kFirst]) << frame_name(n);
}

// With standard output and error closed, the next files opened would take their
// descriptors, and progress lines would land in the mattes.
TEST_F(SafeRun, ClosedStandardStreamsReachNoMatte) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  for (const std::string closing : {">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    fs::remove_all(out());
    ProcessResult r = tovarenix(run_args(out()), "", closing);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_in(out()).size(), kLast - kFirst + 1);
    expect_whole_mattes(out());
  }
}

// Where standard output is what a mode makes (help, version, the self-check's report,
// the list of encoded prompts, the graph check's answer), losing it to a full disk is a
// failure, said in one line on standard error. A run makes mattes: its console does
// not decide its outcome. A closed standard output stays a quiet one.
TEST_F(SafeRun, OutputLostOnAFullStandardOutputFailsTheModesThatMakeIt) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::string lost = "tovarenix: standard output: No space left on device (os error 28)\n";
  struct Mode {
    std::string what;
    std::vector<std::string> args;
    std::string redirection;
    int status;
  };
  const std::vector<Mode> modes = {
      {"help", {"--help"}, ">/dev/full", 1},
      {"version", {"-V"}, ">/dev/full", 1},
      {"self-check help", {"--selfcheck", "-h"}, ">/dev/full", 1},
      {"self-check", {"--selfcheck", "--models", stand_in_models().string(), "--backend", "cpu"}, ">/dev/full", 1},
      {"encode-prompt",
       {"--encode-prompt", "person", "--models", testing::linked_stand_in_models(dir_ / "models").string()},
       ">/dev/full",
       1},
      {"check-graph",
       {"--check-graph", (stand_in_models() / "vision-encoder.onnx").string(), "--graph", "vision"},
       ">/dev/full",
       1},
      {"usage error", {"--selfcheck", "--video", "v"}, ">/dev/full", 2},
      {"help, closed", {"--help"}, ">&-", 0},
      {"run", run_args(out(), "null"), ">/dev/full", 0},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.what);
    ProcessResult r = tovarenix(m.args, "", m.redirection);
    EXPECT_EQ(r.status, m.status) << r.err;
    if (m.status == 1) {
      EXPECT_EQ(r.err, lost);
    }
  }
  expect_whole_mattes(out());
}

// A prefix of 236 characters makes a matte name of 245 bytes, legal on every file
// system here; the temporary name beside it must fit too.
TEST_F(SafeRun, TheLongestMatteNamesAreWritten) {
  const std::string prefix(236, 'w');
  std::vector<std::string> args = run_args(out(), "null");
  args.insert(args.end(), {"-w", prefix});
  ProcessResult r = tovarenix(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> expected;
  for (std::uint32_t n = kFirst; n <= kLast; ++n) expected.insert(prefix + frame_name(n).substr(6));
  EXPECT_EQ(names_in(out()), expected);
}

// Stops the run while the temporary file of a matte after the first exists, so that
// finished mattes are there too, and gives that file's name; empty when the run ended
// first. `watch` reports the files created in the output folder.
std::string stop_while_a_matte_is_written(pid_t pid, int watch, const fs::path& outputdir) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  alignas(inotify_event) char events[4096];
  while (std::chrono::steady_clock::now() < give_up) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return "";
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? event->name : "";
      if (!name.ends_with(".part") || name.starts_with(frame_name(kFirst))) continue;
      int status = 0;
      ::kill(pid, SIGSTOP);
      if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return "";
      if (fs::exists(outputdir / name)) return name;
      ::kill(pid, SIGCONT);
    }
  }
  return "";
}

// The status of `pid` once it ends; killed after a while if it does not.
int wait_for_end(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "tovarenix did not end in time";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::poll(nullptr, 0, 10);
  }
  return status;
}

// A run ended by any signal that ends a process (an interrupt, a scheduler's CPU-time
// limit, a user signal, a timer, a real-time signal, a fault) while a matte is being
// written leaves no temporary file, keeps the mattes it finished and dies of that
// signal, as a caller expects. A signal its parent ignores changes nothing.
TEST_F(SafeRun, ASignalLeavesNoTemporaryFileBehind) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  const fs::path big = big_frames();

  struct Case {
    int sig;
    std::string before;  // run by the shell that becomes the tool
    bool dies;
  };
  std::vector<Case> cases;
  // No core file of the signals that dump one lands anywhere.
  for (const int sig :
       {SIGINT, SIGTERM,   SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,  SIGIO,
        SIGPWR, SIGSTKFLT, SIGSYS, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGRTMIN, SIGRTMAX})
    cases.push_back({sig, "ulimit -c 0;", true});
  cases.push_back({SIGHUP, "trap '' HUP;", false});  // as under nohup
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("signal " + std::to_string(c.sig) + " " + c.before);
    const fs::path outputdir = dir_ / ("out_" + std::to_string(i));
    fs::create_directories(outputdir);
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(watch.get(), 0);
    ASSERT_GE(::inotify_add_watch(watch.get(), outputdir.c_str(), IN_CREATE), 0);

    const pid_t pid = start_tovarenix(big_run_args(big, outputdir), c.before);
    ASSERT_GT(pid, 0);
    const std::string part = stop_while_a_matte_is_written(pid, watch.get(), outputdir);
    if (!part.empty()) {
      ::kill(pid, c.sig);
      ::kill(pid, SIGCONT);
    }
    const int status = wait_for_end(pid);
    ASSERT_FALSE(part.empty()) << "the run ended before a matte was caught being written: "
                               << file_bytes(dir_ / "err.txt");

    if (c.dies) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << file_bytes(dir_ / "err.txt");
    }
    // Every matte before the one being written is whole, and nothing else is there
    // but other whole mattes.
    const std::uint32_t caught = static_cast<std::uint32_t>(std::stoul(part.substr(6, 5)));
    std::uint32_t finished = 0;
    for (const std::string& name : names_in(outputdir)) {
      EXPECT_TRUE(name.starts_with("frame_") && name.ends_with(".png")) << name;
      const auto matte = tvx::testing::read_gray_png(outputdir / name);
      EXPECT_TRUE(matte && matte->width == kBigWidth && matte->height == kBigHeight) << name;
      ++finished;
    }
    EXPECT_GE(finished, c.dies ? caught - kFirst : kBigLast - kFirst + 1);
    for (std::uint32_t n = kFirst; n < caught; ++n) EXPECT_TRUE(fs::exists(outputdir / frame_name(n))) << n;
  }
}

// ps, pgrep, killall and a farm's watchdog know a process by its first thread's name,
// which threads without a name of their own inherit: a running tool goes by its
// executable's name, and none of its threads by "main", which any program may use.
TEST_F(SafeRun, ARunningToolGoesByItsExecutablesName) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  const fs::path big = big_frames();
  const fs::path outputdir = out();
  fs::create_directories(outputdir);
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), outputdir.c_str(), IN_CREATE), 0);

  const pid_t pid = start_tovarenix(big_run_args(big, outputdir), "");
  ASSERT_GT(pid, 0);
  const bool caught = !stop_while_a_matte_is_written(pid, watch.get(), outputdir).empty();
  // Read while it is stopped mid-run, with its lanes, writer and helpers all there.
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string process_name = file_bytes(proc / "comm");
  std::multiset<std::string> thread_names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec))
    thread_names.insert(file_bytes(task.path() / "comm"));
  ::kill(pid, SIGKILL);
  wait_for_end(pid);
  ASSERT_TRUE(caught) << "the run ended before it was caught writing: " << file_bytes(dir_ / "err.txt");

  EXPECT_EQ(process_name, exe_.filename().string() + "\n");
  EXPECT_GT(thread_names.size(), 2u);
  EXPECT_EQ(thread_names.count("main\n"), 0u) << ::testing::PrintToString(thread_names);
}

}  // namespace
}  // namespace tvx
