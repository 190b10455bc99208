#pragma once
// The test runner: parses the command line, selects cases from the table, runs
// them on a pool of worker threads, writes the report and tells the exit status.

#include "runner/case.hpp"
#include "runner/options.hpp"

#include "os/interrupt.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// The program as the runner sees it: what it is called, its cases, and what it
// adds to the command line and to --help. The runner knows nothing else of it.
struct Suite {
    std::string_view name;  // in reports that name the suite (JUnit)
    CaseTable cases;
    // Shown in --help after the runner's options, before -h/--help; each
    // option's apply() receives its value while the command line is read.
    std::vector<OptionDef> options;
    std::string help_notes;  // what --help adds about the program, after the runner's text
    // What a long-running notice adds, for a reader who wonders whether the
    // case will ever end ("--timeout SECS limits ..."); empty: nothing.
    std::string running_long_hint{};
    // Called once on SIGINT, SIGTERM or SIGHUP (Ctrl-C or closing the console
    // on Windows) while cases run, on a thread of the runner's, once no
    // further case will start. What the cases started outside the process
    // (children) is the suite's to end here, so that the running cases end:
    // the runner knows none of it. The runner then waits a while for them,
    // reports the run as interrupted and calls interrupted_ending.
    std::function<void()> interrupted{};
    // After the interrupted run's report, just before the process dies of the
    // signal: what is left of the cases (the files of one that has not ended)
    // is the suite's to remove here.
    std::function<void()> interrupted_ending{};
    // Called once before the first case starts (never for --list or --help,
    // nor when no case is selected), before the report begins: what the
    // program has to say about all of its cases at once.
    std::function<void()> cases_starting{};
    // Asked, on the same thread, about every signal of os::InterruptWatch that
    // arrives while cases run: true when a process the suite started sent it
    // and the suite has noted it; the run then goes on. Otherwise SIGINT,
    // SIGTERM and SIGHUP interrupt the run, and the others are ignored with a
    // line on standard error.
    std::function<bool(const os::SignalSent&)> signal_sent{};
    // Called once after the last case has ended, before the report's end.
    std::function<void()> cases_ended{};
};

// Runs the cases that the command line selects and writes the report to standard
// output. Returns 0 when no selected case failed, 101 when one did, when the
// command line is bad ("error: ..." on standard error, nothing run) or when the
// report cannot be written ("error: ..." on standard error).
int run_tests(int argc, char** argv, const Suite& suite);

// Program entry helper: runs run_tests and ends the process with status 101
// unless every selected case passed; returns only in that case.
void run(int argc, char** argv, const Suite& suite);

}  // namespace runner
