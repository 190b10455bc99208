#pragma once
// Runs the demo (or any program) as a child for the runner's tests, with
// control over what its standard output is, which the driver does not offer.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runner_test {

enum class Stdout {
    pipe,         // collected
    closed,       // descriptor 1 not open at all
    broken_pipe,  // a pipe whose reading end is already closed
    nonblocking,  // collected through a one-page pipe set O_NONBLOCK, so writes meet EAGAIN
};

struct ChildResult {
    int exit_code = -1;  // -1 when ended by a signal
    int term_signal = 0;
    std::string out;
    std::string err;
};

// A variable set to nullopt is removed from the inherited environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// `argv[0]` is the absolute path of the program. SIGPIPE starts at its default
// in the child, so a child that does not ignore it would die of it.
ChildResult run_child(const std::vector<std::string>& argv, const EnvChanges& env = {},
                      Stdout mode = Stdout::pipe);

}  // namespace runner_test
