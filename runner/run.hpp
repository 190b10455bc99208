#pragma once
// The test runner: parses the command line, selects cases from the table, runs
// each on a thread of its own, writes the report and tells the exit status.

#include "runner/case.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

// What the program hands the runner besides the table: callbacks that receive
// settings the runner parses but does not use itself.
struct RunHooks {
    // Receives --timeout SECS (a limit for each child process a case starts),
    // or nullopt when not given; called once, before any case starts.
    std::function<void(std::optional<std::chrono::milliseconds>)> set_child_timeout;
    // Receives --keep-failed DIR (where a failed case keeps what it leaves
    // behind), or nullopt when not given; called once, before any case starts.
    std::function<void(const std::optional<std::string>&)> set_keep_failed;
    // What the program adds to --help about itself, after the runner's text.
    std::string help_notes;
};

// The name of the case running on the calling thread; empty outside a case.
std::string_view current_case_name() noexcept;

// Runs the cases that the command line selects and writes the report to standard
// output. Returns 0 when no selected case failed, 101 when one did, when the
// command line is bad ("error: ..." on standard error, nothing run) or when the
// report cannot be written ("error: ..." on standard error).
int run_tests(int argc, char** argv, CaseTable table, const RunHooks& hooks = {});

// Program entry helper: runs run_tests and ends the process with status 101
// unless every selected case passed; returns only in that case.
void run(int argc, char** argv, CaseTable table, const RunHooks& hooks = {});

}  // namespace runner
