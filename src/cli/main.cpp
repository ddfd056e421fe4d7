// The tovarenix executable: process set-up, then the program entry.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "platform/process_start.h"
#include "runtime/telemetry.h"

int main(int argc, char** argv) {
  // Before anything opens a file: a closed stdout must not be handed to a matte.
  if (!tvx::ensure_standard_fds_open()) return 1;
  // Before the runtime loads and before any thread reads the environment.
  tvx::opt_out_of_runtime_telemetry();
  // Lines reach a pipe as they are written (the host reads progress live), errors at once.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // A reader that went away, or a file-size limit, is a write error to report, not a
  // reason to die mid-run.
  tvx::ignore_write_signals();
  // An interrupted run leaves no temporary matte behind; set before any thread starts.
  tvx::remove_temp_files_on_termination_signals();
  // The main thread is not renamed: on Linux its name is the process's, the one ps,
  // pgrep and a farm's watchdog look for, and unnamed threads inherit it.

  const std::vector<std::string> args(argv, argv + argc);
  const int code = tvx::run_main(args, tvx::default_entry_deps());
  std::fflush(stdout);
  return code;
}
