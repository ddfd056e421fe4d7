// Process-wide set-up that only the program's own main may do, first thing, before
// any thread starts.
#pragma once

namespace tvx {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file
// the program opens later becomes its standard output or error by accident (a matte
// would otherwise receive progress lines). False if /dev/null cannot be opened.
bool ensure_standard_fds_open() noexcept;

// Ignores SIGPIPE and SIGXFSZ: a closed pipe or a file-size limit makes the write
// fail with an error the program reports, instead of killing it mid-file.
void ignore_write_signals() noexcept;

// On every signal whose default action ends the process (but SIGKILL and SIGSTOP,
// which no handler sees, and SIGPIPE and SIGXFSZ, see above): the asynchronous ones
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGALRM, the real-time
// signals, ...) and the faults (SIGSEGV, SIGBUS, SIGABRT, ...). The handler removes
// the temporary files this process holds (remove_own_temp_files, own_temp_file.h)
// and then the process dies of that signal with its default action, core dump
// included, so the caller sees the usual status; finished files stay. A signal the
// parent left ignored (nohup's SIGHUP) stays ignored, and one that already has a
// handler (a sanitizer's) keeps it.
void remove_temp_files_on_termination_signals() noexcept;

}  // namespace tvx
