#include "driver/tove.hpp"

#include "driver/utf8.hpp"

#include <atomic>
#include <iostream>

#include <nlohmann/json.hpp>

namespace driver {
namespace {

// Written once before the cases start and read by every run on every case's
// thread; a negative count means no limit.
std::atomic<std::int64_t> run_timeout_ms{-1};

// What a run is called in the error it may raise and in the record it leaves.
struct Invocation {
    std::string subcommand;     // "hook-check", "deliver"
    std::string label;          // how the record names this run
    std::string spawn_message;  // put before a failure to start
    std::string wait_message;   // put before a failure to wait
};

// "5 s", "0.25 s": the limit as a person set it.
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (const auto fraction = ms % 1000; fraction != 0) {
        std::string digits = std::to_string(1000 + (fraction < 0 ? -fraction : fraction)).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + " s";
}

std::string stderr_excerpt(std::string_view bytes) {
    constexpr std::size_t shown = 4096;
    if (bytes.empty()) return {};
    std::string excerpt = "  stderr (" + std::to_string(bytes.size()) + " bytes):\n";
    const std::string text = decode_utf8_lossy(bytes.substr(0, shown));
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        excerpt.append("  ").append(text, start, end - start).append("\n");
        start = end + 1;
    }
    if (bytes.size() > shown) excerpt += "  ... " + std::to_string(bytes.size() - shown) + " more bytes cut\n";
    return excerpt;
}

// The runner shows a case's std::cout only when the case fails, so this is the
// story of each tove run that a failure message alone would not tell.
void record(const std::string& line) { std::cout << line << std::flush; }

ProcessResult run_tove(const ProcessSpec& command, std::string_view input, const Invocation& run) {
    const std::optional<std::chrono::milliseconds> limit = run_timeout();
    try {
        ProcessResult result = run_process(command, input, limit);
        if (result.term_signal != 0)
            record(run.label + " was killed by signal " + std::to_string(result.term_signal) + "\n" +
                   stderr_excerpt(result.stderr_bytes));
        else
            record(run.label + " exited " + std::to_string(result.exit_code) + "\n" +
                   stderr_excerpt(result.stderr_bytes));
        return result;
    } catch (const ProcessError& error) {
        switch (error.stage()) {
        case ProcessStage::spawn:
            record(run.label + " could not start: " + error.what() + "\n");
            throw ToveError(error.stage(), error.code(), run.spawn_message + ": " + error.what());
        case ProcessStage::wait:
            record(run.label + " could not be waited for: " + error.what() + "\n");
            throw ToveError(error.stage(), error.code(), run.wait_message + ": " + error.what());
        case ProcessStage::timeout:
            record(run.label + " was killed at the time limit\n");
            throw ToveError(error.stage(), error.code(),
                            "tove " + run.subcommand + " ran longer than the " + seconds_text(*limit) +
                                " limit and was killed");
        case ProcessStage::write:
        case ProcessStage::read:
            break;
        }
        record(run.label + " failed: " + error.what() + "\n");
        throw;
    }
}

std::string subcommand_of(Hook hook) { return hook == Hook::check ? "hook-check" : "hook-idle"; }

}  // namespace

ProcessSpec tove_command(const std::filesystem::path& program, const std::filesystem::path& home) {
    ProcessSpec command;
    command.program = program;
    command.env = {{"HOME", home.string()}, {"USERPROFILE", home.string()}, {"VESK_HOME", (home / ".vesk").string()}};
    return command;
}

ProcessSpec tove_command(const std::filesystem::path& home) { return tove_command(tove_bin(), home); }

std::string hook_event(Hook hook, std::string_view session_id) {
    nlohmann::ordered_json event;
    event["session_id"] = std::string(session_id);
    if (hook == Hook::idle) event["hook_event_name"] = "Stop";
    return event.dump();
}

HookOutput run_hook(const std::filesystem::path& program, Hook hook, const std::filesystem::path& home,
                    std::string_view session_id) {
    const std::string subcommand = subcommand_of(hook);
    ProcessSpec command = tove_command(program, home);
    command.args = {subcommand};
    command.env.emplace_back("TOVE_SESSION_ID", std::string(session_id));

    const Invocation run{subcommand, "tove " + subcommand + " (TOVE_SESSION_ID=" + std::string(session_id) + ")",
                         "failed to spawn " + subcommand, "failed to wait on " + subcommand};
    const ProcessResult result = run_tove(command, hook_event(hook, session_id), run);
    return HookOutput{decode_utf8_lossy(result.stdout_bytes), decode_utf8_lossy(result.stderr_bytes),
                      static_cast<std::int32_t>(result.exit_code)};
}

HookOutput run_hook_check(const std::filesystem::path& home, std::string_view session_id) {
    return run_hook(tove_bin(), Hook::check, home, session_id);
}

HookOutput run_hook_idle(const std::filesystem::path& home, std::string_view session_id) {
    return run_hook(tove_bin(), Hook::idle, home, session_id);
}

std::string DeliverResult::stderr_text() const { return decode_utf8_lossy(stderr_bytes); }

DeliverResult deliver(const std::filesystem::path& program, const std::filesystem::path& home,
                      std::string_view agent, std::string_view sender, std::string_view body) {
    ProcessSpec command = tove_command(program, home);
    command.args = {"deliver", std::string(agent), std::string(sender)};

    const Invocation run{"deliver", "tove deliver " + std::string(agent) + " " + std::string(sender),
                         "deliver failed", "deliver failed"};
    ProcessResult result = run_tove(command, body, run);
    return DeliverResult{std::move(result.stdout_bytes), std::move(result.stderr_bytes), result.exit_code};
}

DeliverResult deliver(const std::filesystem::path& home, std::string_view agent, std::string_view sender,
                      std::string_view body) {
    return deliver(tove_bin(), home, agent, sender, body);
}

void set_run_timeout(std::optional<std::chrono::milliseconds> limit) {
    run_timeout_ms.store(limit ? limit->count() : -1, std::memory_order_relaxed);
}

std::optional<std::chrono::milliseconds> run_timeout() {
    const std::int64_t ms = run_timeout_ms.load(std::memory_order_relaxed);
    if (ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace driver
