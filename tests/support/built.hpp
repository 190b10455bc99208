#pragma once
// The files of this build that the tests start: the fake toves, the suites and
// the runner's demo. Each test executable gets a source that CMake writes for
// it (hook_chain_built_paths in tests/CMakeLists.txt), defining the ones it
// starts; a name it does not get fails its link. The paths differ from one
// build tree to the next, so they stay out of the tests' own sources: those
// compile alike in every build of a checkout, and the compiler cache hands the
// posix build the dev build's objects.

namespace built {

// tests/fakes: one behaviour each, see the source of each.
extern const char* const fake_background;
extern const char* const fake_bad_utf8;
extern const char* const fake_close_stdin;
extern const char* const fake_echo;
extern const char* const fake_exit3;
extern const char* const fake_flood;
extern const char* const fake_hang;
extern const char* const fake_killed;
extern const char* const fake_list_fds;
extern const char* const fake_refuse;
extern const char* const fake_silent;
extern const char* const fake_write_first;

// The reference tove.
extern const char* const tove;

// The suite against the reference tove, and the runner's demo that stands in
// for it (tests/runner).
extern const char* const suite;
extern const char* const runner_demo;

// tests/faults: the suite against the faulty tove, against a path where nothing
// exists (no_tove), and with faulty fixtures against the reference tove.
extern const char* const faulty;
extern const char* const no_tove_suite;
extern const char* const no_tove;
extern const char* const faulty_fixtures;

// tests/contract: the suite against the tove that records each run's inputs
// and then runs the reference tove.
extern const char* const recorded_suite;
extern const char* const recorder;

// tests/windows: the suite against the tove that forgets .idle-ready, against
// that tove leaving names that plain Win32 paths cannot reach, and against it
// starting a process as the suite's own child.
extern const char* const forgetful;
extern const char* const odd_names;
extern const char* const for_the_suite;

}  // namespace built
