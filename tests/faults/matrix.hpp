#pragma once
// The fault matrix's row type, shared by the files that do its jobs:
// fault_matrix_test.cpp (the rows), run_row.cpp (launching the suite for a row),
// report_check.cpp (holding its report against the row), doc.cpp (the table in
// docs/ and main).

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace matrix {

// The suite's case names, from the suite the rows run (`--list`).
const std::vector<std::string>& case_names();

enum class Suite { faulty, no_tove, faulty_fixtures };

// What the row does to the suite's surroundings besides choosing the fault.
enum class Setting {
    plain,
    tmpdir_missing,
    tmpdir_unwritable,
    tmpdir_linked,  // a symbolic link to the directory, as the temporary directory under /var is on macOS
    stdout_closed,
    stdout_broken_pipe,
    many_at_once,
    without_dac,         // the suite cannot bypass file permissions, as any user but root
    few_descriptors,     // RLIMIT_NOFILE 64
    stdout_nonblocking,  // standard output a small pipe with O_NONBLOCK set, read slowly
    many_in_a_row,       // 100 suite runs one after another, each judged alone
    interrupt_group,     // SIGINT to the suite's process group once a tove hangs, as Ctrl-C sends it
    terminate,           // SIGTERM to the suite once a tove hangs
    junit_report,        // the suite reports as JUnit (--format junit), judged by xmllint and per case
    unprivileged,   // as without_dac, and without CAP_SYS_PTRACE: a process that is not dumpable cannot be looked into
    socket_keeper,  // a datagram socket bound at {pids}.sock that nobody reads, while the suite runs
    wake_from_outside,  // SIGUSR1, SIGUSR2 and SIGALRM to the suite from the test once a tove hangs
};

// How the failure text of a case is held against the expectation.
// Every failure starts with the position line of the check or step in the case.
enum class Shown {
    check,             // a failed check: exactly the message (and got)
    error,             // a failed step: exactly the message
    error_containing,  // a failed step whose first line contains the message
    check_containing,  // a failed check: position line, then a line containing the message
};

struct Expect {
    std::string_view case_name{};
    std::string message{};                    // may hold {tmpdir}, {no_tove}
    std::optional<std::string> got{};         // a text check: exactly what followed "got: "
    std::vector<std::string> got_contains{};  // a text check on tove's own output: parts of it
    Shown shown = Shown::check;
    std::vector<std::string> also{};    // more texts the case's output must show
    std::vector<std::string> absent{};  // texts it must not show
    // Stands for `got` where that text is megabytes long: built when the row is
    // checked, not with the table, which every process of the matrix builds
    // (one per test that ctest starts).
    std::string (*got_built)() = nullptr;
};

// What must follow "got: " in a text check; none for other checks.
inline std::optional<std::string> got_of(const Expect& expect) {
    return expect.got_built != nullptr ? std::optional<std::string>(expect.got_built()) : expect.got;
}

struct Row {
    std::string name{};
    std::string_view group{};
    std::string fault{};              // in words, for the table in docs/
    std::string selector{};           // HOOK_CHAIN_FAULT, RUN:ACTION; empty runs the reference unchanged
    std::string agents{};             // HOOK_CHAIN_FAULT_AGENT: only these agents' runs are faulty
    std::string text{};               // HOOK_CHAIN_FAULT_TEXT; may hold {outside}, {pids}
    std::string with{};               // HOOK_CHAIN_FAULT_WITH
    std::vector<std::string> args{};  // may hold {kept} (report_check.hpp)
    Suite suite = Suite::faulty;
    std::string fixture_fault{};  // HOOK_CHAIN_FIXTURE_FAULT, for Suite::faulty_fixtures
    Setting setting = Setting::plain;
    std::vector<Expect> fails{};       // empty: every case passes and the run exits 0
    std::vector<std::string> notes{};  // "CASE: NOTE" lines the report's notes hold
    long peak_rss_mib = 0;             // when set, the suite's peak resident set stays below it
    bool escapes_its_group = false;    // the fault leaves a process outside the run's group (needs finding it)
    std::string err{};                 // the suite's standard error, all of it; may hold {no_tove}
    // tove prints megabytes: the suite runs with --logfile, the log file must
    // hold the whole report as the row expects it, and standard output the
    // report sized for a person (each case and the summary, each failure's
    // message by its head and tail, pointing at the log file).
    bool sized = false;
};

// Every row, in the order of the doc.
const std::vector<Row>& rows();

// The arguments the suite runs with: the row's, then what its setting adds.
std::vector<std::string> suite_args(const Row& row);

class FaultMatrix : public testing::TestWithParam<Row> {};

// How gtest names a row in its own messages.
void PrintTo(const Row& row, std::ostream* out);

}  // namespace matrix
