// The tovarenix executable: process set-up, then the program entry.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/entry.h"

int main(int argc, char** argv) {
  // Lines reach a pipe as they are written (the host reads progress live), errors at once.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // A reader that went away is a write error to ignore, not a reason to die mid-run.
  std::signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");

  const std::vector<std::string> args(argv, argv + argc);
  const int code = tvx::run_main(args, tvx::default_entry_deps());
  std::fflush(stdout);
  return code;
}
