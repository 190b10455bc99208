#pragma once
// Small helpers shared by the runner's tests.

#include "support/built.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/launch.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace runner_test {

using support::EnvChanges;
using support::read_file;
using support::TempDir;

// What the demo's standard output is.
enum class Stdout {
    pipe,         // collected through the driver
    closed,       // descriptor 1 not open at all
    broken_pipe,  // a pipe whose reading end is already closed
    nonblocking,  // collected through a one-page pipe set O_NONBLOCK, so writes meet EAGAIN
};

inline const std::string demo_path = built::runner_demo;

using support::ChildResult;
using support::run_child;

// Runs the demo with `args`; the demo's own variables and the thread count
// start unset so the parent's environment cannot leak into a test. A piped
// standard output goes through the driver; the others need a launch of their
// own (see support/launch.hpp).
inline ChildResult run_demo(const std::vector<std::string>& args, const EnvChanges& env = {},
                            Stdout mode = Stdout::pipe) {
    EnvChanges changes{{"RUNNER_DEMO_FAIL", std::nullopt},
                       {"RUNNER_DEMO_JOURNAL", std::nullopt},
                       {"HOOK_CHAIN_TEST_THREADS", std::nullopt},
                       {"NO_COLOR", std::nullopt}};
    for (const auto& [name, value] : env) {
        bool replaced = false;
        for (auto& change : changes) {
            if (change.first == name) {
                change.second = value;
                replaced = true;
            }
        }
        if (!replaced) changes.emplace_back(name, value);
    }
    if (mode == Stdout::pipe) return run_child(demo_path, args, changes);
    ChildResult result;
    const TempDir dir{"runner_test."};
    support::Launch launch{.program = demo_path, .args = args};
    for (const auto& [name, value] : changes)
        if (value) launch.env.emplace_back(name, *value);
    launch.drop_inherited = [&changes](std::string_view name) {
        return std::any_of(changes.begin(), changes.end(), [&](const auto& change) { return change.first == name; });
    };
    launch.stdout_path = dir / "stdout";
    launch.stderr_path = dir / "stderr";
    launch.stdout_mode = mode == Stdout::closed        ? support::Stdout::closed
                         : mode == Stdout::broken_pipe ? support::Stdout::broken_pipe
                                                       : support::Stdout::nonblocking;
    std::vector<std::thread> copiers;
    const pid_t pid = support::start(launch, copiers);
    const auto exit = support::wait_for(pid, std::chrono::seconds{300});
    for (auto& copier : copiers) copier.join();
    if (!exit) throw std::runtime_error("the demo did not end within 300 s and was killed");
    result.exit_code = exit->signaled ? -1 : exit->code;
    result.term_signal = exit->signaled ? exit->code : 0;
    result.out = support::read_file_or_empty(launch.stdout_path);
    result.err = support::read_file_or_empty(launch.stderr_path);
    return result;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Replaces the run of `chars` that follows each `marker` with `replacement`:
// how times and source lines are taken out of reports before comparing.
inline std::string mask_after(std::string text, std::string_view marker, std::string_view chars,
                              std::string_view replacement) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        const auto begin = at + marker.size();
        auto end = text.find_first_not_of(chars, begin);
        if (end == std::string::npos) end = text.size();
        text.replace(begin, end - begin, replacement);
        at = begin + replacement.size();
    }
    return text;
}

// Reports with durations and the demo's source lines made constant.
inline std::string normalise(std::string text) {
    text = mask_after(std::move(text), "finished in ", "0123456789.", "S.SS");
    text = mask_after(std::move(text), "\"exec_time\":", "0123456789.eE+-", "T");
    text = mask_after(std::move(text), "time=\"", "0123456789.", "T");
    text = mask_after(std::move(text), "timestamp=\"", "0123456789-T:", "TIMESTAMP");
    text = mask_after(std::move(text), "hostname=\"",
                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_", "HOST");
    for (const char* position : {"\"start_line\":", "\"start_col\":", "\"end_line\":", "\"end_col\":"})
        text = mask_after(std::move(text), position, "0123456789", "N");
    return mask_after(std::move(text), "demo.cpp:", "0123456789:", "LINE:COLUMN:");
}

}  // namespace runner_test
