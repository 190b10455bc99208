#pragma once
// Running tove against a sandbox home: the hook subcommands with their JSON
// event on standard input, and deliver with a message body. Each run tells the
// RunLog its Tove names how it ended, and is remembered there so that a failed
// case can show how to start it again by hand.

#include "driver/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace driver {

// The result of one hook run. Both texts are decoded lossily from UTF-8.
struct HookOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = -1;          // -1 when tove ended without one
    std::chrono::nanoseconds duration{};  // from its start to its end
};

enum class Hook { check, idle };

// A tove run that could not start or finish within the run time limit. what()
// is the step's own message ("failed to spawn hook-check", "deliver failed",
// ...) followed by the ProcessError's text, or for the time limit a sentence
// of its own. Failed writes and reads leave as the ProcessError itself.
// Waiting for a run's end cannot fail: the child is ours and still there to
// reap.
class ToveError : public std::system_error {
public:
    ToveError(ProcessStage stage, std::error_code code, const std::string& message)
        : std::system_error(code, message), stage_(stage), message_(message) {}
    const char* what() const noexcept override { return message_.what(); }
    ProcessStage stage() const noexcept { return stage_; }

private:
    ProcessStage stage_;
    std::runtime_error message_;  // shares its text, so copying the error cannot throw
};

class RunLog;

// Which tove a run starts and against what: the executable, the sandbox home
// it gets as its home, and an optional limit for each run (unset: wait for it
// as long as it runs). Past the limit the run is killed with everything it
// started and ToveError with stage timeout leaves the call. Each run is told
// to `log`, when there is one. Its data home (VESK_HOME) is home/.vesk unless
// `data_home` puts it elsewhere.
struct Tove {
    std::filesystem::path program;
    std::filesystem::path home;
    std::optional<std::chrono::milliseconds> time_limit;
    RunLog* log = nullptr;
    std::optional<std::filesystem::path> data_home{};
};

// The base command for running tove against its home: HOME, USERPROFILE and
// VESK_HOME (home/.vesk, or the Tove's data home) set, everything else inherited.
Command tove_command(const Tove& tove);

// The hook event tove reads on standard input: {"session_id":...} for check,
// {"session_id":...,"hook_event_name":"Stop"} for idle; compact, no line end.
std::string hook_event(Hook hook, std::string_view session_id);

// Runs `program hook-check|hook-idle` with TOVE_SESSION_ID set as well and the
// event on standard input. A failure to start puts "failed to spawn
// hook-check" (likewise hook-idle) before the error's description; the exit
// code and output are not judged here. A run over hook_slow_after is noted to
// the log (RunLog::note): a hook host waits for every hook run, but how long
// one may take is not judged either. A text that was cut (see output_kept_bytes) ends with a line that says so.
// An error leaving any of these carries `where`, the caller's line.
constexpr std::chrono::seconds hook_slow_after{1};

HookOutput run_hook(const Tove& tove, Hook hook, std::string_view session_id,
                    std::source_location where = std::source_location::current());
HookOutput run_hook_check(const Tove& tove, std::string_view session_id,
                          std::source_location where = std::source_location::current());
HookOutput run_hook_idle(const Tove& tove, std::string_view session_id,
                         std::source_location where = std::source_location::current());

// The result of one deliver run, raw.
struct DeliverResult {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::int32_t exit_code = -1;   // -1 when tove ended without one
    std::uint64_t stdout_cut = 0;  // bytes drained beyond those kept
    std::uint64_t stderr_cut = 0;
    std::chrono::nanoseconds duration{};  // from its start to its end
    // stderr decoded lossily from UTF-8, with a closing line if it was cut
    std::string stderr_text() const;
};

// Runs `program deliver AGENT SENDER` with the body on standard input. A failure
// to start puts "deliver failed" before the error's description.
DeliverResult deliver(const Tove& tove, std::string_view agent, std::string_view sender, std::string_view body,
                      std::source_location where = std::source_location::current());

// How a run's record shows one of its output streams: "  stdout (N bytes):",
// then its first lines and its last, each indented, and how many bytes were
// left out between them: at most 20 lines (1 KiB) and 10 lines (512 bytes), so a
// record stays a few dozen lines whatever tove printed.
std::string excerpt(std::string_view stream, std::string_view bytes);

// What a cut text ends with: says how many bytes of which stream were not kept.
std::string cut_note(std::string_view stream, std::uint64_t cut);

}  // namespace driver
