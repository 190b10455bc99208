#pragma once
// Runs a program as a child process: started by absolute path (no shell, no
// search of PATH), environment = ours with some variables replaced or added,
// all three standard streams pipes; writes its whole input, closes it, drains
// standard output and standard error together, then waits for it. The child
// holds no descriptor of ours but its three pipes, and starts with no signal
// blocked or ignored.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace driver {

struct ProcessSpec {
    std::filesystem::path program;                             // absolute path, run as is
    std::vector<std::string> args;                             // after argv[0]
    std::vector<std::pair<std::string, std::string>> env;      // set over the inherited environment, in order
};

struct ProcessResult {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int exit_code = -1;   // -1 when the process ended without one (killed by a signal)
    int term_signal = 0;  // the signal that ended it, 0 when it exited
};

// Which step of a run failed; callers put their own message before some of them.
enum class ProcessStage { spawn, write, read, wait, timeout };

// A failed step of run_process. what() is "cannot <action> <object>: <description>".
class ProcessError : public std::system_error {
public:
    ProcessError(ProcessStage stage, std::error_code code, const std::string& what)
        : std::system_error(code, what), stage_(stage) {}
    ProcessStage stage() const noexcept { return stage_; }

private:
    ProcessStage stage_;
};

// Runs command to its end and returns what it wrote and how it ended. Throws
// ProcessError. A write into a pipe whose reader is gone is an error of the
// write (EPIPE), never a signal that ends us; after a failed write the child is
// killed and reaped before the error leaves. With a timeout, the child runs in a
// process group of its own; when the limit passes, the whole group is killed,
// reaped, and ProcessError with stage timeout is thrown.
ProcessResult run_process(const ProcessSpec& command, std::string_view input,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace driver
