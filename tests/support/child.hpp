#pragma once
// Runs a program as a child through the project's own driver (driver::run_process):
// a process group of its own, both outputs drained, input fed, the group killed
// and reaped at the end. What the driver does not offer (a standard output
// that is closed, broken, non-blocking or a file; a child left running while
// the test signals it) is in launch.hpp.

#include "driver/process.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// A variable set to nullopt is removed from the inherited environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildRun {
    std::filesystem::path program{};  // absolute
    std::vector<std::string> args{};  // after argv[0]
    EnvChanges env{};
    std::string_view input{};
    std::optional<std::chrono::milliseconds> time_limit{};  // unset: as long as it runs
};

// The driver's record of the run. Throws driver::ProcessError, also when the
// time limit is passed.
//
// The driver can only set variables; one to remove is removed by starting the
// program through /usr/bin/env -u NAME, which execs it in the same process.
driver::RunRecord run_child(const ChildRun& run);

// The short form for a child run to its end with no input.
struct ChildResult {
    int exit_code = -1;  // -1 when ended by a signal
    int term_signal = 0;
    std::string out;
    std::string err;
};
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const EnvChanges& env = {});

}  // namespace support
