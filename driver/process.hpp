#pragma once
// Runs a program as a child process: started by absolute path (no shell, no
// search of PATH) in a process group of its own, environment = ours with some
// variables replaced or added, all three standard streams pipes. One poll loop
// feeds its input and drains both outputs together until it has ended; then
// the whole group is killed and reaped, so nothing it started outlives the run.
// The child holds no descriptor of ours but its three pipes, and starts with no
// signal blocked or ignored.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace driver {

// A process not yet started.
struct Command {
    std::filesystem::path program;                         // absolute path, run as is
    std::vector<std::string> args;                         // after argv[0]
    std::vector<std::pair<std::string, std::string>> env;  // set over the inherited environment, in order
};

// How long the output pipes are read after the child has exited and everything
// it left running has been ended. Nothing of the run can write by then; the
// bound covers killed processes that take a while to die (one in the middle of
// a slow system call on a loaded machine or a network file system) and is
// met only when something the suite cannot end holds a pipe: a descriptor in
// flight on a socket, or a process it may not look into.
inline constexpr std::chrono::milliseconds pipes_bound{2000};

// How much of each output stream a run keeps; the rest is drained and counted.
// Ample for any sensible tove, and it bounds what a flooding one costs us.
inline constexpr std::size_t output_kept_bytes = std::size_t{16} << 20;

// Everything one run of a command did, in one place.
struct RunRecord {
    std::string stdout_bytes;      // the first output_kept_bytes (or the given limit) of standard output
    std::string stderr_bytes;      // likewise of standard error
    std::uint64_t stdout_cut = 0;  // bytes of standard output drained and not kept
    std::uint64_t stderr_cut = 0;
    std::size_t input_unread = 0;  // input bytes the child did not take before it closed its input or ended
    std::int32_t exit_code = -1;   // -1 when the process ended without one (killed by a signal)
    int term_signal = 0;           // the signal that ended it, 0 when it exited
    // What else the run did that its record must tell, one sentence each: the
    // processes it left running that the suite ended, an output pipe that
    // stayed open after it exited, a signal it sent the suite.
    std::vector<std::string> notes;
};

struct RunLimits {
    // Unset: wait as long as the child runs.
    std::optional<std::chrono::milliseconds> time_limit;
    std::size_t kept_bytes = output_kept_bytes;
};

// Which step of a run failed; callers put their own message before some of them.
enum class ProcessStage { spawn, write, read, timeout };

// A failed step of run_process. what() is "cannot <action> <object>: <description>".
class ProcessError : public std::system_error {
public:
    ProcessError(ProcessStage stage, std::error_code code, const std::string& what)
        : std::system_error(code, what), stage_(stage) {}
    ProcessStage stage() const noexcept { return stage_; }

private:
    ProcessStage stage_;
};

// Runs command to its end and returns its record. Throws ProcessError.
//
// A child that stops reading its input (closes it, or ends, before taking it
// all) is no error: writing stops, both outputs are still drained, and the
// record tells how many input bytes it left. Every other failed write is an
// error. A write into a pipe whose reader is gone never raises a signal that
// ends us. However the run ends (returned, failed, past the time limit), the
// child's process group is killed and reaped before the call returns. On a
// return, the processes it left running have been ended too (see
// live::end_left_behind), and the output pipes are read until they close or
// for at most pipes_bound after the child exited. Where the system shows who
// holds a pipe (Linux, os::end_pipe_holders), a pipe that stays open after
// the exit has its holders looked for: those descended from the suite are
// ended and named with what the run left running. Whatever holds a pipe open
// at the bound is no part of the run that the suite can end, and the record
// says so.
// When the call fails, what the run left is left to whoever ends the strays of
// the home (the sandbox's release, live::end_strays_in).
RunRecord run_process(const Command& command, std::string_view input, const RunLimits& limits = {});

}  // namespace driver
