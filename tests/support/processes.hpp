#pragma once
// What the tests ask the system about processes and handles, beside what os/
// offers the suite: one implementation per platform (processes_posix.cpp,
// processes_windows.cpp), so that the tests themselves need not branch on it.
// Our own process's id is os::process_id().

#include <cstddef>

namespace support {

// Whether a process of that id runs; ends it if so, so that a test that finds
// one leaves nothing behind.
bool process_runs(long pid);

// Whether this process has a child that has not been reaped, running or
// ended (POSIX: one that has ended is reaped by the look). A look the system
// refuses for any reason but "no child" (ECHILD) counts as a child left: a
// check never passes because it could not look. An ended process needs no
// reaping on Windows, and the driver's job ends whatever a child started:
// there it is never so.
bool has_unreaped_child();

// Sets SIGPIPE to its default action, so that a write the driver let raise it
// would end this test process; false if it could not be set. Windows has no
// such signal: true.
bool let_sigpipe_kill();

// Makes this process the reaper of its descendants' orphans (Linux), so that
// a test can reap what a kill left; false if it could not. On Windows the
// driver's job ends and waits for them: true.
bool become_subreaper();

// How a process ended from outside (the fake tove that kills itself) comes
// back from the driver: on Unix the signal, SIGKILL, with no exit code (-1);
// on Windows, which has no signals, the exit code it was ended with, the
// fast-fail code, and no signal. `record` is how a run's record says so.
struct Killed {
    int exit_code;
    int term_signal;
    const char* record;
};
extern const Killed killed;

// How many descriptors (Windows: handles) this process holds open.
std::size_t open_handle_count();

// Whether the process of that id has gone or is a zombie, as /proc shows it
// (Linux alone: the Windows build has no definition), waiting up to five
// seconds for it: the killed children of a killed parent may wait a moment
// for init to reap them.
bool process_gone(long pid);

}  // namespace support
