#include "driver/tove.hpp"

#include "driver/run_log.hpp"

#include "located/located.hpp"
#include "text/escape.hpp"
#include "text/utf8.hpp"
#include "text/visible.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

namespace driver {
namespace {

// What a run is called in the error it may raise and in the record it leaves.
struct Invocation {
    std::string subcommand;     // "hook-check", "deliver"
    std::string label;          // how the record names this run
    std::string spawn_message;  // put before a failure to start
};

// A value inside a run's label, which is one line of a failure report: a line
// feed or a control character in it must neither break the line nor reach the
// terminal.
std::string shown(std::string_view value) { return text::escape_controls(value, text::Breaks::escaped); }

// "5 s", "0.25 s": the limit as a person set it.
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (const auto fraction = ms % 1000; fraction != 0) {
        // Adding 1000 keeps the leading zeros of the fraction: 5050 ms leaves 50, "1050" becomes
        // "050", then "05" once trailing zeros go, giving "5.05 s".
        std::string digits = std::to_string(1000 + (fraction < 0 ? -fraction : fraction)).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + " s";
}

// Where to cut `bytes` at or before `at` so that no character is split: back
// over the continuation bytes of a UTF-8 sequence (there are at most three).
std::size_t character_start(std::string_view bytes, std::size_t at) {
    for (int step = 0;
         step < 3 && at > 0 && at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0u) == 0x80u; ++step)
        --at;
    return at;
}

// How much of a stream a run's record shows: a head and a tail, whole lines
// where there are any, so that a record stays a few dozen lines whatever tove
// printed.
constexpr std::size_t head_bytes = 1024;
constexpr std::size_t head_lines = 20;
constexpr std::size_t tail_bytes = 512;
constexpr std::size_t tail_lines = 10;

void append_lines(std::string& out, std::string_view bytes) {
    const std::string text = text::decode_utf8_lossy(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out.append("  ").append(text, start, end - start).append("\n");
        start = end + 1;
    }
}

// "0.4 ms", "12 ms", "1.52 s": how long a run took, as a person reads it.
std::string duration_text(std::chrono::nanoseconds took) {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::array<char, 32> text{};
    if (ms < 10)
        std::snprintf(text.data(), text.size(), "%.1f ms", ms);
    else if (ms < 1000)
        std::snprintf(text.data(), text.size(), "%.0f ms", ms);
    else
        std::snprintf(text.data(), text.size(), "%.2f s", ms / 1000);
    return text.data();
}

// How a run ended, beyond its exit: input it left, output it cut.
std::string record_details(const RunRecord& result) {
    std::string details;
    if (result.input_unread != 0)
        details += "  it stopped reading its input with " + std::to_string(result.input_unread) + " bytes unread\n";
    if (result.stdout_cut != 0) details += "  " + cut_note("standard output", result.stdout_cut) + "\n";
    if (result.stderr_cut != 0) details += "  " + cut_note("standard error", result.stderr_cut) + "\n";
    // Command lines of processes tove left are anybody's bytes: one line each, made visible.
    for (const std::string& note : result.notes)
        details += "  " + text::escape_controls(text::decode_utf8_lossy(note), text::Breaks::escaped) + "\n";
    return details;
}

void remember(const Tove& tove, const Command& command, std::string_view input, const Invocation& run) {
    if (tove.log == nullptr) return;
    const std::size_t base = tove_command(tove).env.size();
    tove.log->started(RunLog::Started{run.label,
                                      tove.program,
                                      tove.home,
                                      tove.data_home,
                                      tove.time_limit,
                                      command.args,
                                      {command.env.begin() + static_cast<std::ptrdiff_t>(base), command.env.end()},
                                      std::string(input)});
}

// One run's record and how long it took, from just before its start to its end.
struct TimedRun {
    RunRecord record;
    std::chrono::nanoseconds took{};
};

TimedRun run_tove(const Tove& tove, const Command& command, std::string_view input, const Invocation& run) {
    remember(tove, command, input, run);
    // The story of the run that a failure message alone would not tell.
    const auto record = [&tove](const std::string& line) {
        if (tove.log != nullptr) tove.log->say(line);
    };
    try {
        if (tove.log != nullptr) tove.log->before_run();
        const auto started = std::chrono::steady_clock::now();
        RunRecord result = run_process(command, input, RunLimits{tove.time_limit, output_kept_bytes});
        const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - started;
        if (tove.log != nullptr)
            record((result.term_signal != 0 ? run.label + " was killed by signal " + std::to_string(result.term_signal)
                                            : run.label + " exited " + std::to_string(result.exit_code)) +
                   " after " + duration_text(took) + "\n" + record_details(result) +
                   excerpt("stdout", result.stdout_bytes) + excerpt("stderr", result.stderr_bytes) +
                   tove.log->after_run());
        return TimedRun{std::move(result), took};
    } catch (const ProcessError& error) {
        switch (error.stage()) {
            case ProcessStage::spawn:
                record(run.label + " could not start: " + error.what() + "\n");
                throw ToveError(error.stage(), error.code(), run.spawn_message + ": " + error.what());
            case ProcessStage::timeout:
                record(run.label + " was killed at the time limit\n" +
                       (tove.log != nullptr ? tove.log->after_run() : std::string{}));
                throw ToveError(error.stage(), error.code(),
                                "tove " + run.subcommand + " ran longer than the " + seconds_text(*tove.time_limit) +
                                    " limit and was killed");
            case ProcessStage::write:
            case ProcessStage::read: break;
        }
        record(run.label + " failed: " + error.what() + "\n");
        throw;
    }
}

// The decoded text, with a closing line when part of it was not kept.
std::string text_of(std::string_view bytes, std::string_view stream, std::uint64_t cut) {
    std::string text = text::decode_utf8_lossy(bytes);
    // The line feed in front puts the note on a line of its own even when the kept bytes stop in
    // the middle of one.
    if (cut != 0) text.append("\n").append(cut_note(stream, cut)).append("\n");
    return text;
}

std::string subcommand_of(Hook hook) { return hook == Hook::check ? "hook-check" : "hook-idle"; }

}  // namespace

std::string excerpt(std::string_view stream, std::string_view bytes) {
    std::string out = "  " + std::string(stream) + " (" + text::byte_count(bytes.size()) + ")";
    if (bytes.empty()) return out + "\n";
    out += ":\n";
    // The head: at most head_lines lines and head_bytes bytes, ending after a
    // line end when it holds one.
    std::size_t head_end = character_start(bytes, std::min(bytes.size(), head_bytes));
    std::size_t lines = 0;
    for (std::size_t at = 0; at < head_end; ++at)
        if (bytes[at] == '\n' && ++lines == head_lines) head_end = at + 1;
    if (head_end < bytes.size())
        if (const std::size_t last = bytes.substr(0, head_end).rfind('\n'); last != std::string_view::npos)
            head_end = last + 1;
    // The tail likewise, from the end, starting after a line end when it
    // holds one before its last byte.
    std::size_t tail_start = bytes.size() > tail_bytes ? bytes.size() - tail_bytes : 0;
    tail_start = std::max(head_end, tail_start);
    while (tail_start < bytes.size() && (static_cast<unsigned char>(bytes[tail_start]) & 0xC0u) == 0x80u) ++tail_start;
    lines = 0;
    for (std::size_t at = bytes.size() - 1; at > tail_start; --at)
        if (bytes[at - 1] == '\n' && ++lines == tail_lines) {
            tail_start = at;
            break;
        }
    if (tail_start > head_end && tail_start < bytes.size() && bytes[tail_start - 1] != '\n')
        if (const std::size_t first = bytes.find('\n', tail_start);
            first != std::string_view::npos && first + 1 < bytes.size())
            tail_start = first + 1;
    append_lines(out, bytes.substr(0, head_end));
    if (tail_start > head_end) {
        out += "  ... " + text::byte_count(tail_start - head_end) + " left out ...\n";
        append_lines(out, bytes.substr(tail_start));
    } else {
        append_lines(out, bytes.substr(head_end));
    }
    return out;
}

std::string cut_note(std::string_view stream, std::uint64_t cut) {
    // The shift turns bytes into MiB: 16 << 20 becomes 16.
    return "[hook_chain kept the first " + std::to_string(output_kept_bytes >> 20) + " MiB of " + std::string(stream) +
           " and cut " + std::to_string(cut) + " more bytes]";
}

Command tove_command(const Tove& tove) {
    Command command;
    command.program = tove.program;
    command.env = {{"HOME", tove.home.string()},
                   {"USERPROFILE", tove.home.string()},
                   {"VESK_HOME", tove.data_home.value_or(tove.home / ".vesk").string()}};
    return command;
}

// The ordered JSON type keeps session_id first; the default one would sort hook_event_name ahead
// of it. dump() throws on a session id that is not valid UTF-8, which in run_hook happens before
// the run is logged or started.
std::string hook_event(Hook hook, std::string_view session_id) {
    nlohmann::ordered_json event;
    event["session_id"] = std::string(session_id);
    if (hook == Hook::idle) event["hook_event_name"] = "Stop";
    return event.dump();
}

HookOutput run_hook(const Tove& tove, Hook hook, std::string_view session_id, std::source_location where) {
    return located::at<ToveError, ProcessError, std::system_error, std::runtime_error>(where, [&] {
        const std::string subcommand = subcommand_of(hook);
        Command command = tove_command(tove);
        command.args = {subcommand};
        command.env.emplace_back("TOVE_SESSION_ID", std::string(session_id));

        const Invocation run{subcommand, "tove " + subcommand + " (TOVE_SESSION_ID=" + shown(session_id) + ")",
                             "failed to spawn " + subcommand};
        const auto [result, took] = run_tove(tove, command, hook_event(hook, session_id), run);
        if (took > hook_slow_after && tove.log != nullptr)
            tove.log->note("tove " + subcommand + " took " +
                           seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(took)) +
                           "; a hook host waits for every hook run, at every prompt");
        return HookOutput{text_of(result.stdout_bytes, "standard output", result.stdout_cut),
                          text_of(result.stderr_bytes, "standard error", result.stderr_cut), result.exit_code, took};
    });
}

HookOutput run_hook_check(const Tove& tove, std::string_view session_id, std::source_location where) {
    // Passing where on keeps the caller's line; left out, the default would name this one.
    return run_hook(tove, Hook::check, session_id, where);
}

HookOutput run_hook_idle(const Tove& tove, std::string_view session_id, std::source_location where) {
    return run_hook(tove, Hook::idle, session_id, where);
}

std::string DeliverResult::stderr_text() const { return text_of(stderr_bytes, "standard error", stderr_cut); }

DeliverResult deliver(const Tove& tove, std::string_view agent, std::string_view sender, std::string_view body,
                      std::source_location where) {
    return located::at<ToveError, ProcessError, std::system_error, std::runtime_error>(where, [&] {
        Command command = tove_command(tove);
        command.args = {"deliver", std::string(agent), std::string(sender)};

        const Invocation run{"deliver", "tove deliver " + shown(agent) + " " + shown(sender), "deliver failed"};
        auto [result, took] = run_tove(tove, command, body, run);
        return DeliverResult{std::move(result.stdout_bytes),
                             std::move(result.stderr_bytes),
                             result.exit_code,
                             result.stdout_cut,
                             result.stderr_cut,
                             took};
    });
}

}  // namespace driver
