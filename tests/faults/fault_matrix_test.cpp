// The fault matrix: the whole suite, run against a tove with one fault per row,
// must fail exactly the case that guards against that fault, with that check's
// message, pass the other six, exit 101 and leave no sandbox behind. Rows without
// a failure are faults the suite must tolerate; the last rows break the suite's
// own surroundings (TMPDIR, standard output, many runs at once).
//
// Adding a fault is adding a row. docs/fault-matrix.md is generated from the
// rows: `fault_matrix_tests --write-doc` rewrites it and FaultMatrixDoc fails
// when it is out of date.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The rows

constexpr std::array<std::string_view, 7> case_names{
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup",
};

enum class Suite { faulty, no_tove, faulty_fixtures };

// What the row does to the suite's surroundings besides choosing the fault.
enum class Setting {
    plain,
    tmpdir_missing,
    tmpdir_unwritable,
    stdout_closed,
    stdout_broken_pipe,
    many_at_once,
    without_dac,         // the suite cannot bypass file permissions, as any user but root
    few_descriptors,     // RLIMIT_NOFILE 64
    stdout_nonblocking,  // standard output a small pipe with O_NONBLOCK set, read slowly
    many_in_a_row,       // 100 suite runs one after another, each judged alone
    interrupt_group,     // SIGINT to the suite's process group once a tove hangs, as Ctrl-C sends it
    terminate,           // SIGTERM to the suite once a tove hangs
};

// How the failure text of a case is held against the expectation.
// Every failure starts with the position line of the check or step in the case.
enum class Shown {
    check,             // a failed check: exactly the message (and got)
    error,             // a failed step: exactly the message
    error_containing,  // a failed step whose first line contains the message
    check_containing,  // a failed check: position line, then a line containing the message
};

struct Expect {
    std::string_view case_name{};
    std::string message{};                    // may hold {tmpdir}, {no_tove}
    std::optional<std::string> got{};         // a text check: exactly what followed "got: "
    std::vector<std::string> got_contains{};  // a text check on tove's own output: parts of it
    Shown shown = Shown::check;
    std::vector<std::string> also{};          // more texts the case's output must show
    std::vector<std::string> absent{};        // texts it must not show
};

struct Row {
    std::string name{};
    std::string_view group{};
    std::string fault{};         // in words, for the table in docs/
    std::string selector{};      // HOOK_CHAIN_FAULT, RUN:ACTION; empty runs the reference unchanged
    std::string agents{};        // HOOK_CHAIN_FAULT_AGENT: only these agents' runs are faulty
    std::string text{};          // HOOK_CHAIN_FAULT_TEXT; may hold {outside}, {pids}
    std::string with{};          // HOOK_CHAIN_FAULT_WITH
    std::vector<std::string> args{};
    Suite suite = Suite::faulty;
    std::string fixture_fault{};  // HOOK_CHAIN_FIXTURE_FAULT, for Suite::faulty_fixtures
    Setting setting = Setting::plain;
    std::vector<Expect> fails{};  // empty: every case passes and the run exits 0
    long peak_rss_mib = 0;        // when set, the suite's peak resident set stays below it
};

constexpr std::string_view empty_case = "hook_check_no_messages_returns_empty";
constexpr std::string_view drain_case = "hook_check_drains_pending_message";
constexpr std::string_view clear_case = "hook_check_clears_idle_ready";
constexpr std::string_view set_case = "hook_idle_sets_idle_ready";
constexpr std::string_view inbox_case = "hook_idle_leaves_messages_for_poll";
constexpr std::string_view cache_case = "session_cache_populated_on_lookup";
constexpr std::string_view chain_case = "full_hook_chain_deliver_check_idle";

std::string equality(std::string_view head, std::string_view actual, std::string_view expected) {
    return std::string(head) + "\n  actual: " + std::string(actual) + "\nexpected: " + std::string(expected);
}

// 8 MiB of numbered 16-byte lines, so a lost, repeated or reordered chunk shows.
constexpr std::size_t flood_bytes = 8u << 20;
std::string flood_text() {
    std::string text;
    text.reserve(flood_bytes);
    std::array<char, 17> line{};
    for (std::size_t n = 0; n < flood_bytes / 16; ++n) {
        std::snprintf(line.data(), line.size(), "%015zu\n", n);
        text.append(line.data(), 16);
    }
    return text;
}

std::vector<Expect> every_case(std::string message, Shown shown) {
    std::vector<Expect> all;
    for (const auto name : case_names) all.push_back(Expect{name, message, {}, {}, shown, {}});
    return all;
}

std::vector<Expect> spawn_failures() {
    const std::string spawn = "cannot spawn {no_tove}: " + std::generic_category().message(ENOENT);
    std::vector<Expect> all;
    for (const auto name : case_names) {
        const bool idle = name == set_case || name == inbox_case;
        const std::string step = name == chain_case ? "deliver failed" : idle ? "failed to spawn hook-idle"
                                                                              : "failed to spawn hook-check";
        all.push_back(Expect{name, step + ": " + spawn, {}, {}, Shown::error, {}});
    }
    return all;
}

const std::string hook_check_exit = "hook-check should always exit 0";
const std::string hook_idle_exit = "hook-idle should always exit 0";
const std::string inbox_count = "inbox message should remain for poll to deliver";
const std::string delivered_count = "spool message should be marked delivered after hook-check";

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // Empty check
        {.name = "empty_check_tolerates_white_space",
         .group = "Empty check",
         .fault = "hook-check adds blank lines, spaces, tabs and a carriage return to its output",
         .selector = "hook-check:print",
         .text = " \t\r\n \n"},
        {.name = "empty_check_catches_braces",
         .group = "Empty check",
         .fault = "hook-check prints {} after its output, so {} alone when nothing waits",
         .selector = "hook-check:print",
         .text = "{}",
         .fails = {{empty_case, "hook-check with no messages should produce empty stdout, got: ", "{}"}}},
        {.name = "empty_check_tolerates_stderr",
         .group = "Empty check",
         .fault = "every run explains itself on standard error and still exits 0",
         .selector = "any:stderr",
         .text = "tove: note: nothing unusual happened\n"},
        {.name = "empty_check_catches_exit_3_before_output",
         .group = "Empty check",
         .fault = "hook-check exits 3 at once, printing nothing",
         .selector = "hook-check:exit-early",
         .agents = "empty-agent",
         .fails = {{empty_case, equality(hook_check_exit, "3", "0")}}},
        {.name = "empty_check_catches_signal",
         .group = "Empty check",
         .fault = "hook-check is killed by SIGKILL (exit code -1)",
         .selector = "hook-check:signal",
         .agents = "empty-agent",
         .fails = {{empty_case, equality(hook_check_exit, "-1", "0"), {}, {}, Shown::check, {"killed by signal 9"}}}},

        // Spool drain
        {.name = "drain_catches_silent_hook_check",
         .group = "Spool drain",
         .fault = "hook-check delivers the message but prints nothing",
         .selector = "hook-check:silent",
         .agents = "msg-agent",
         .fails = {{drain_case, "hook-check should output hookSpecificOutput JSON, got: ", ""}}},
        {.name = "drain_catches_missing_envelope",
         .group = "Spool drain",
         .fault = "hook-check names its JSON envelope hook_output",
         .selector = "hook-check:replace",
         .text = "hookSpecificOutput",
         .with = "hook_output",
         .fails = {{drain_case, "hook-check should output hookSpecificOutput JSON, got: ", {},
                    {"\"hook_output\"", "Hello from integration test", "tove_messages"}}}},
        {.name = "drain_catches_escaped_body",
         .group = "Spool drain",
         .fault = "hook-check escapes every space of its output as \\u0020",
         .selector = "hook-check:replace",
         .agents = "msg-agent",
         .text = " ",
         .with = "\\u0020",
         .fails = {{drain_case, "hook-check should include message body in output, got: ", {},
                    {"Hello\\u0020from\\u0020integration\\u0020test", "hookSpecificOutput", "tove_messages"}}}},
        {.name = "drain_catches_missing_tove_messages",
         .group = "Spool drain",
         .fault = "hook-check wraps the messages in <messages> instead of <tove_messages>",
         .selector = "hook-check:replace",
         .text = "tove_messages",
         .with = "messages",
         .fails = {{drain_case, "hook-check should wrap messages in tove_messages XML, got: ", {},
                    {"<messages>", "Hello from integration test", "hookSpecificOutput"}}}},
        {.name = "drain_catches_kept_sentinel",
         .group = "Spool drain",
         .fault = "hook-check prints the message but leaves .has-messages in place",
         .selector = "hook-check:keep",
         .agents = "msg-agent",
         .text = ".has-messages",
         .fails = {{drain_case, ".has-messages sentinel should be cleared after hook-check drain"}}},
        {.name = "drain_catches_row_left_pending",
         .group = "Spool drain",
         .fault = "hook-check prints the message and clears .has-messages but leaves delivered at 0",
         .selector = "hook-check:undeliver",
         .fails = {{drain_case, equality(delivered_count, "0", "1")}}},
        {.name = "drain_catches_deleted_row",
         .group = "Spool drain",
         .fault = "hook-check deletes the delivered row instead of marking it",
         .selector = "hook-check:delete-delivered",
         .fails = {{drain_case, equality(delivered_count, "0", "1")}}},
        {.name = "drain_catches_requeued_row",
         .group = "Spool drain",
         .fault = "hook-check marks the row delivered and queues a copy of it again",
         .selector = "hook-check:requeue",
         .fails = {{drain_case, equality("no pending messages should remain after hook-check", "1", "0")}}},
        {.name = "drain_catches_exit_3",
         .group = "Spool drain",
         .fault = "hook-check does its work, then exits 3",
         .selector = "hook-check:exit",
         .agents = "msg-agent",
         .fails = {{drain_case, equality(hook_check_exit, "3", "0")}}},

        // Idle-ready flag
        {.name = "clear_catches_kept_idle_ready",
         .group = "Idle-ready flag",
         .fault = "hook-check leaves .idle-ready in place",
         .selector = "hook-check:keep",
         .text = ".idle-ready",
         .fails = {{clear_case, ".idle-ready should be cleared by hook-check (agent is busy)"}}},
        {.name = "clear_catches_exit_3",
         .group = "Idle-ready flag",
         .fault = "hook-check clears .idle-ready, then exits 3",
         .selector = "hook-check:exit",
         .agents = "idle-agent",
         .fails = {{clear_case, equality("assertion failed: out.exit_code == 0", "3", "0")}}},
        {.name = "set_catches_missing_idle_ready",
         .group = "Idle-ready flag",
         .fault = "hook-idle does not create .idle-ready",
         .selector = "hook-idle:remove",
         .agents = "idle-set-agent",
         .text = ".idle-ready",
         .fails = {{set_case, ".idle-ready should be set by hook-idle"}}},
        {.name = "set_catches_exit_3_before_the_file",
         .group = "Idle-ready flag",
         .fault = "hook-idle exits 3 at once, creating nothing",
         .selector = "hook-idle:exit-early",
         .agents = "idle-set-agent",
         .fails = {{set_case, equality(hook_idle_exit, "3", "0")}}},
        {.name = "set_catches_idle_ready_left_by_the_fixture",
         .group = "Idle-ready flag",
         .fault = "the perch fixture creates .idle-ready; the case fails before tove runs",
         .suite = Suite::faulty_fixtures,
         .fixture_fault = "create_agent:idle-ready",
         .fails = {{set_case, "assertion failed: !perch.join(\".idle-ready\").exists()", {}, {}, Shown::check, {},
                    {"tove hook-idle"}}}},
        {.name = "clear_catches_idle_ready_the_fixture_did_not_write",
         .group = "Idle-ready flag",
         .fault = "writing .idle-ready before hook-check does nothing; the case fails before tove runs",
         .suite = Suite::faulty_fixtures,
         .fixture_fault = "write_file:skip-idle-ready",
         .fails = {{clear_case, "assertion failed: perch.join(\".idle-ready\").exists()", {}, {}, Shown::check, {},
                    {"tove hook-check"}}}},
        {.name = "idle_ready_directory_is_tolerated",
         .group = "Idle-ready flag",
         .fault = "hook-idle makes .idle-ready a directory",
         .selector = "hook-idle:mkdir",
         .text = ".idle-ready"},
        {.name = "idle_flag_cases_tolerate_output",
         .group = "Idle-ready flag",
         .fault = "both hooks print a JSON line for the two idle-flag agents",
         .selector = "hooks:print",
         .agents = "idle-agent,idle-set-agent",
         .text = "{\"note\":\"hello\"}\n"},

        // Idle leaves inbox
        {.name = "inbox_catches_a_line_end",
         .group = "Idle leaves inbox",
         .fault = "hook-idle prints a single line end",
         .selector = "hook-idle:print",
         .text = "\n",
         .fails = {{inbox_case, "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ", "\n"}}},
        {.name = "inbox_catches_braces",
         .group = "Idle leaves inbox",
         .fault = "hook-idle prints {}",
         .selector = "hook-idle:print",
         .text = "{}",
         .fails = {{inbox_case, "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ", "{}"}}},
        {.name = "inbox_catches_deleted_file",
         .group = "Idle leaves inbox",
         .fault = "hook-idle deletes the inbox files",
         .selector = "hook-idle:inbox-delete",
         .fails = {{inbox_case, equality(inbox_count, "0", "1")}}},
        {.name = "inbox_catches_file_moved_out",
         .group = "Idle leaves inbox",
         .fault = "hook-idle moves the inbox files out of the inbox into the perch",
         .selector = "hook-idle:inbox-move-out",
         .fails = {{inbox_case, equality(inbox_count, "0", "1")}}},
        {.name = "inbox_catches_second_file",
         .group = "Idle leaves inbox",
         .fault = "hook-idle adds a receipt file to the inbox",
         .selector = "hook-idle:inbox-add-file",
         .text = "receipt.msg",
         .fails = {{inbox_case, equality(inbox_count, "2", "1")}}},
        {.name = "inbox_tolerates_rename_and_rewrite",
         .group = "Idle leaves inbox",
         .fault = "hook-idle renames each inbox file within the inbox and rewrites its content",
         .selector = "hook-idle:inbox-rename-rewrite"},
        {.name = "inbox_catches_missing_idle_ready",
         .group = "Idle leaves inbox",
         .fault = "hook-idle leaves the inbox alone but does not create .idle-ready",
         .selector = "hook-idle:remove",
         .agents = "idle-drain-agent",
         .text = ".idle-ready",
         .fails = {{inbox_case, ".idle-ready should be set after hook-idle completes"}}},
        {.name = "inbox_catches_exit_3",
         .group = "Idle leaves inbox",
         .fault = "hook-idle does its work, then exits 3",
         .selector = "hook-idle:exit",
         .agents = "idle-drain-agent",
         .fails = {{inbox_case, equality("assertion failed: out.exit_code == 0", "3", "0")}}},

        // Session cache
        {.name = "cache_catches_cache_left_by_the_fixture",
         .group = "Session cache",
         .fault = "the perch fixture creates .session-cache; the case fails before tove runs",
         .suite = Suite::faulty_fixtures,
         .fixture_fault = "create_agent:session-cache",
         .fails = {{cache_case, "session cache should not pre-exist", {}, {}, Shown::check, {}, {"tove hook-check"}}}},
        {.name = "cache_catches_cache_in_perch",
         .group = "Session cache",
         .fault = "the hooks write the session cache inside the perch instead of tovery",
         .selector = "hooks:cache-into-perch",
         .fails = {{cache_case, "session cache should be populated after hook-check lookup"}}},
        {.name = "cache_catches_missing_agent",
         .group = "Session cache",
         .fault = "hook-check's cache holds the session id but not the agent id",
         .selector = "hook-check:cache-write",
         .agents = "cache-agent",
         .text = "{\"test-session-cache-006\":\"\"}",
         .fails = {{cache_case, "session cache should map session_id to tove_id, got: ",
                    "{\"test-session-cache-006\":\"\"}"}}},
        {.name = "cache_catches_missing_session",
         .group = "Session cache",
         .fault = "hook-check's cache holds the agent id but not the session id",
         .selector = "hook-check:cache-write",
         .agents = "cache-agent",
         .text = "[\"cache-agent\"]",
         .fails = {{cache_case, "session cache should contain the session_id, got: ", "[\"cache-agent\"]"}}},
        {.name = "cache_catches_invalid_utf8",
         .group = "Session cache",
         .fault = "hook-check's cache holds both ids and a byte that is not UTF-8",
         .selector = "hook-check:cache-write",
         .agents = "cache-agent",
         .text = "test-session-cache-006 cache-agent \xff",
         .fails = {{cache_case, "/.vesk/tovery/.session-cache is not valid UTF-8", {}, {}, Shown::error_containing}}},
        {.name = "cache_tolerates_any_text_with_both_ids",
         .group = "Session cache",
         .fault = "hook-check's cache is a plain line, agent first",
         .selector = "hook-check:cache-write",
         .agents = "cache-agent",
         .text = "cache-agent <- test-session-cache-006\n"},
        {.name = "cache_catches_exit_3",
         .group = "Session cache",
         .fault = "hook-check writes the cache, then exits 3",
         .selector = "hook-check:exit",
         .agents = "cache-agent",
         .fails = {{cache_case, equality("assertion failed: out.exit_code == 0", "3", "0")}}},

        // Full hook chain
        {.name = "chain_catches_deliver_without_sentinel",
         .group = "Full hook chain",
         .fault = "deliver stores the message but does not create .has-messages",
         .selector = "deliver:remove",
         .text = ".has-messages",
         .fails = {{chain_case, ".has-messages should be set after deliver"}}},
        {.name = "chain_catches_deliver_exit_3",
         .group = "Full hook chain",
         .fault = "deliver delivers, complains on standard error in bytes that are not UTF-8, exits 3",
         .selector = "deliver:exit",
         .text = "deliver: spool \xff\xfe full\n",
         .fails = {{chain_case,
                    equality("deliver should exit 0, stderr: deliver: spool \uFFFD\uFFFD full\n", "3", "0")}}},
        {.name = "chain_catches_silent_hook_check",
         .group = "Full hook chain",
         .fault = "hook-check drains the delivered message but prints nothing",
         .selector = "hook-check:silent",
         .agents = "chain-agent",
         .fails = {{chain_case, "hook-check should output the delivered message, got: ", ""}}},
        {.name = "chain_tolerates_wrapped_probe",
         .group = "Full hook chain",
         .fault = "hook-check wraps the delivered text in more markup",
         .selector = "hook-check:replace",
         .text = "Chain test message",
         .with = "<b>Chain test message</b>"},
        {.name = "chain_catches_kept_sentinel",
         .group = "Full hook chain",
         .fault = "hook-check prints the message but leaves .has-messages in place",
         .selector = "hook-check:keep",
         .agents = "chain-agent",
         .text = ".has-messages",
         .fails = {{chain_case, "assertion failed: !perch.join(\".has-messages\").exists()"}}},
        {.name = "chain_catches_hook_check_creating_idle_ready",
         .group = "Full hook chain",
         .fault = "hook-check creates .idle-ready",
         .selector = "hook-check:touch",
         .agents = "chain-agent",
         .text = ".idle-ready",
         .fails = {{chain_case, "assertion failed: !perch.join(\".idle-ready\").exists()"}}},
        {.name = "chain_tolerates_deliver_creating_idle_ready",
         .group = "Full hook chain",
         .fault = "deliver creates .idle-ready (hook-check removes it again before anyone looks)",
         .selector = "deliver:touch",
         .text = ".idle-ready"},
        {.name = "chain_catches_hook_check_exit_3",
         .group = "Full hook chain",
         .fault = "hook-check shows the message, then exits 3",
         .selector = "hook-check:exit",
         .agents = "chain-agent",
         .fails = {{chain_case, equality("assertion failed: check.exit_code == 0", "3", "0")}}},
        {.name = "chain_catches_repeated_message",
         .group = "Full hook chain",
         .fault = "hook-idle prints the delivered messages again",
         .selector = "hook-idle:reshow",
         .fails = {{chain_case, "hook-idle should NOT re-output already drained messages"}}},
        {.name = "chain_catches_hook_idle_exit_3",
         .group = "Full hook chain",
         .fault = "hook-idle sets .idle-ready, then exits 3",
         .selector = "hook-idle:exit",
         .agents = "chain-agent",
         .fails = {{chain_case, equality("assertion failed: idle.exit_code == 0", "3", "0")}}},
        {.name = "chain_catches_missing_idle_ready",
         .group = "Full hook chain",
         .fault = "hook-idle does not create .idle-ready",
         .selector = "hook-idle:remove",
         .agents = "chain-agent",
         .text = ".idle-ready",
         .fails = {{chain_case, ".idle-ready should be set after hook-idle"}}},

        // Driver
        {.name = "driver_survives_closed_stdin",
         .group = "Driver",
         .fault = "hook-idle closes its standard input without reading it and exits 0",
         .selector = "hook-idle:close-stdin",
         .agents = "idle-set-agent",
         .fails = {{set_case, ".idle-ready should be set by hook-idle"}}},
        {.name = "driver_drains_8_mib_on_both_streams",
         .group = "Driver",
         .fault = "hook-check writes 8 MiB to standard output and 8 MiB to standard error, interleaved",
         .selector = "hook-check:flood",
         .agents = "empty-agent",
         .fails = {{empty_case, "hook-check with no messages should produce empty stdout, got: ", flood_text(), {},
                    Shown::check, {"stderr (8388608 bytes)"}}}},
        {.name = "driver_decodes_invalid_utf8",
         .group = "Driver",
         .fault = "hook-idle prints bytes that are not UTF-8 (one U+FFFD per maximal ill-formed subpart)",
         .selector = "hook-idle:print",
         .text = "f\x80o a\xE2\x82 \xED\xA0\x80 \xF0\x9F\x98\x80 \xC0\xAF \xF4\x90\x80\x80 \xE0\x9F\x80 end",
         .fails = {{inbox_case, "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ",
                    "f\uFFFDo a\uFFFD \uFFFD\uFFFD\uFFFD \U0001F600 \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD "
                    "\uFFFD\uFFFD\uFFFD end"}}},
        {.name = "driver_reports_missing_tove",
         .group = "Driver",
         .fault = "nothing exists at the tove path",
         .suite = Suite::no_tove,
         .fails = spawn_failures()},
        {.name = "driver_symlink_out_of_sandbox_is_not_followed",
         .group = "Driver",
         .fault = "hook-idle plants in the inbox a symlink to a directory outside the sandbox",
         .selector = "hook-idle:inbox-add-link",
         .text = "{outside}",
         .fails = {{inbox_case, equality(inbox_count, "2", "1")}}},
        {.name = "driver_timeout_kills_the_process_group",
         .group = "Driver",
         .fault = "hook-check never exits, nor does the child it starts; the suite runs with --timeout 5",
         .selector = "hook-check:hang",
         .agents = "empty-agent",
         .text = "{pids}",
         .args = {"--timeout", "5"},
         .fails = {{empty_case, "tove hook-check ran longer than the 5 s limit and was killed", {}, {},
                    Shown::error}}},

        // Hostile toves and surroundings: whatever tove leaves or prints, the
        // suite ends, judges, cleans up and writes a whole report.
        {.name = "hostile_cache_named_pipe_is_refused",
         .group = "Hostile toves",
         .fault = "hook-check leaves a named pipe that nobody writes as .session-cache",
         .selector = "hook-check:cache-fifo",
         .agents = "cache-agent",
         .fails = {{cache_case, "/.vesk/tovery/.session-cache: it is a named pipe, not a regular file", {}, {},
                    Shown::error_containing}}},
        {.name = "hostile_cache_link_to_dev_zero_is_refused",
         .group = "Hostile toves",
         .fault = "hook-check leaves .session-cache as a link to /dev/zero",
         .selector = "hook-check:cache-link",
         .agents = "cache-agent",
         .text = "/dev/zero",
         .fails = {{cache_case, "/.vesk/tovery/.session-cache: it is a character device, not a regular file", {}, {},
                    Shown::error_containing}}},
        {.name = "hostile_mode_000_directories_are_removed",
         .group = "Hostile toves",
         .fault = "every hook run leaves nested directories with files in them, each of mode 000 (run as non-root)",
         .selector = "hooks:mode",
         .text = "000 locked inner",
         .setting = Setting::without_dac},
        {.name = "hostile_mode_500_directories_are_removed",
         .group = "Hostile toves",
         .fault = "every hook run leaves nested directories with files in them, each of mode 500 (run as non-root)",
         .selector = "hooks:mode",
         .text = "500 kept inner",
         .setting = Setting::without_dac},
        {.name = "hostile_deep_tree_is_removed_with_few_descriptors",
         .group = "Hostile toves",
         .fault = "every hook run leaves a tree 100 directories deep; the suite may open 64 descriptors",
         .selector = "hooks:mode",
         .text = "700" + [] {
             std::string names;
             for (int depth = 0; depth < 100; ++depth) names += " d";
             return names;
         }(),
         .setting = Setting::few_descriptors},
        {.name = "hostile_unreadable_perch_fails_the_absence_check",
         .group = "Hostile toves",
         .fault = "hook-check leaves .idle-ready and makes the perch unreadable (run as non-root)",
         .selector = "hook-check:lock-perch",
         .agents = "idle-agent",
         .text = ".idle-ready",
         .setting = Setting::without_dac,
         .fails = {{clear_case, "/.vesk/tovery/idle-agent/.idle-ready: " + std::generic_category().message(EACCES),
                    {}, {}, Shown::check_containing}}},
        {.name = "hostile_escape_sequences_are_shown_escaped",
         .group = "Hostile toves",
         .fault = "hook-idle clears the screen, sets the window title and overwrites a line with a forged outcome",
         .selector = "hook-idle:print",
         .agents = "idle-drain-agent",
         .text = "\x1b[2J\x1b]0;pwned\x07\rtest hook_idle_leaves_messages_for_poll ... ok\xc2\x9b" "1A\x7f",
         .fails = {{inbox_case, "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ",
                    "\\x1b[2J\\x1b]0;pwned\\x07\\rtest hook_idle_leaves_messages_for_poll ... ok\\u{9b}1A\\x7f"}}},
        {.name = "hostile_non_blocking_stdout_gets_the_whole_report",
         .group = "Hostile toves",
         .fault = "the suite's standard output is a non-blocking pipe; hook-check floods 8 MiB into the report",
         .selector = "hook-check:flood",
         .agents = "empty-agent",
         .setting = Setting::stdout_nonblocking,
         .fails = {{empty_case, "hook-check with no messages should produce empty stdout, got: ", flood_text(), {},
                    Shown::check, {"stderr (8388608 bytes)"}}}},

        // How a run ends: toves that stop reading, refuse, leave processes behind
        // or flood, and a suite that is interrupted
        {.name = "ending_hooks_that_never_read_pass_100_runs_in_a_row",
         .group = "How a run ends",
         .fault = "the hooks never read their event (they take the session from TOVE_SESSION_ID) and do their "
                  "work right; 100 suite runs one after another",
         .selector = "hooks:never-read",
         .setting = Setting::many_in_a_row},
        {.name = "ending_refusing_deliver_shows_its_reason",
         .group = "How a run ends",
         .fault = "deliver refuses at once, before reading its body: a reason on standard error, exit 1",
         .selector = "deliver:refuse",
         .text = "deliver: no agent named chain-agent\n",
         .fails = {{chain_case, equality("deliver should exit 0, stderr: deliver: no agent named chain-agent\n",
                                         "1", "0")}}},
        {.name = "ending_background_process_in_the_group_is_ended",
         .group = "How a run ends",
         .fault = "after each hook run a process of the run's group stays behind and writes into $HOME a "
                  "second later",
         .selector = "hooks:background",
         .text = "{pids}"},
        {.name = "ending_background_process_after_setsid_is_ended",
         .group = "How a run ends",
         .fault = "after each hook run a process that left the run's group (setsid, standard streams closed) "
                  "writes into $HOME a second later",
         .selector = "hooks:background-setsid",
         .text = "{pids}"},
        {.name = "ending_flood_of_1_gib_keeps_memory_bounded",
         .group = "How a run ends",
         .fault = "hook-check prints 1 GiB for two agents whose cases run at once; the suite's peak memory "
                  "stays below 256 MiB",
         .selector = "hook-check:flood-gib",
         .agents = "empty-agent,msg-agent",
         .fails = {{empty_case, "hook-check with no messages should produce empty stdout, got: ", {},
                    {"yyyyyyyy", "[hook_chain kept the first 16 MiB of standard output and cut 1056964608 more "
                                 "bytes]"}},
                   {drain_case, "hook-check should output hookSpecificOutput JSON, got: ", {},
                    {"yyyyyyyy", "[hook_chain kept the first 16 MiB of standard output and cut 1056964608 more "
                                 "bytes]"}}},
         .peak_rss_mib = 256},
        {.name = "ending_sigint_to_the_group_leaves_nothing",
         .group = "How a run ends",
         .fault = "hook-check never ends, nor does its child; Ctrl-C (SIGINT to the suite's process group) "
                  "while they run: the suite dies of SIGINT",
         .selector = "hook-check:hang",
         .text = "{pids}",
         .setting = Setting::interrupt_group},
        {.name = "ending_sigterm_leaves_nothing",
         .group = "How a run ends",
         .fault = "hook-check never ends, nor does its child; SIGTERM to the suite while they run: the suite "
                  "dies of SIGTERM",
         .selector = "hook-check:hang",
         .text = "{pids}",
         .setting = Setting::terminate},

        // Running a failed tove run again by hand
        {.name = "rerun_command_of_a_refusing_deliver_is_shown",
         .group = "Running tove again by hand",
         .fault = "deliver refuses at once (exit 1); the failure ends with the shell command that runs that "
                  "deliver again, with its body, its arguments and only the suite's variables",
         .selector = "deliver:refuse",
         .text = "deliver: no agent named chain-agent\n",
         .fails = {{chain_case,
                    equality("deliver should exit 0, stderr: deliver: no agent named chain-agent\n", "1", "0"),
                    {}, {}, Shown::check,
                    {"to run tove again by hand as the case ran it (its sandbox was removed; --keep-failed DIR "
                     "keeps it):\n  tove deliver chain-agent test-sender:\nprintf 'Chain test message\\012' | "
                     "HOME='{tmpdir}/",
                     "/.vesk' '", "/tove_faulty' 'deliver' 'chain-agent' 'test-sender'\n"},
                    {"HOOK_CHAIN_FAULT", "TOVE_SESSION_ID="}}}},

        // Suite robustness (against the reference tove)
        {.name = "suite_passes_against_the_reference",
         .group = "Suite robustness",
         .fault = "none: the reference tove"},
        {.name = "suite_reports_missing_tmpdir",
         .group = "Suite robustness",
         .fault = "TMPDIR names a directory that does not exist",
         .setting = Setting::tmpdir_missing,
         .fails = every_case("{tmpdir}: " + std::generic_category().message(ENOENT), Shown::error_containing)},
        {.name = "suite_reports_unwritable_tmpdir",
         .group = "Suite robustness",
         .fault = "TMPDIR names a directory that cannot be written",
         .setting = Setting::tmpdir_unwritable,
         .fails = every_case("{tmpdir}: " + std::generic_category().message(EACCES), Shown::error_containing)},
        {.name = "suite_reports_closed_stdout",
         .group = "Suite robustness",
         .fault = "the suite's standard output is closed",
         .setting = Setting::stdout_closed},
        {.name = "suite_reports_broken_pipe",
         .group = "Suite robustness",
         .fault = "the suite's standard output is a pipe nobody reads",
         .setting = Setting::stdout_broken_pipe},
        {.name = "suite_runs_20_at_once",
         .group = "Suite robustness",
         .fault = "20 suite processes at once in one TMPDIR",
         .setting = Setting::many_at_once},
    };
    return table;
}

// ---------------------------------------------------------------------------
// Running the suite

struct Exit {
    bool signaled = false;
    int code = 0;        // exit status, or the signal
    long peak_rss_kib = 0;  // of the suite and the processes it waited for
};

std::string describe(const Exit& exit) {
    return exit.signaled ? "killed by signal " + std::to_string(exit.code) : "exit " + std::to_string(exit.code);
}

enum class Stdout { file, closed, broken_pipe, nonblocking };

struct Launch {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    fs::path stdout_path;
    fs::path stderr_path;
    Stdout stdout_mode = Stdout::file;
    bool drop_dac = false;  // run without the capabilities that let root write anywhere
    int max_descriptors = 0;  // RLIMIT_NOFILE when not 0
};

// The suite's environment: ours without any HOOK_CHAIN_ or temporary-directory
// setting (so the suite runs with its default threads), plus the row's.
std::vector<std::string> environment_for(const Launch& launch) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        const std::string_view name = text.substr(0, text.find('='));
        if (name.starts_with("HOOK_CHAIN_") || name == "TMPDIR" || name == "TMP" || name == "TEMP" ||
            name == "TEMPDIR")
            continue;
        if (std::any_of(launch.env.begin(), launch.env.end(), [&](const auto& set) { return set.first == name; }))
            continue;
        env.emplace_back(text);
    }
    for (const auto& [name, value] : launch.env) env.push_back(name + "=" + value);
    return env;
}

// fork rather than posix_spawn: the child needs a process group of its own (so
// a hung tove can be cleaned up with it), a closed or broken standard output,
// and sometimes fewer capabilities. Everything is prepared before the fork;
// the child makes system calls only.
//
// A non-blocking standard output is a one-page pipe that a thread of ours
// copies into the output file; it is added to `copiers`, to be joined once the
// suite has ended.
pid_t start(const Launch& launch, std::vector<std::thread>& copiers) {
    std::vector<std::string> argv_text{launch.program};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    const std::vector<std::string> env_text = environment_for(launch);
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const int out = launch.stdout_mode == Stdout::file
                        ? ::open(launch.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                        : -1;
    const int err = ::open(launch.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::array<int, 2> broken{-1, -1};
    if (launch.stdout_mode == Stdout::broken_pipe) {
        if (::pipe2(broken.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        ::close(broken[0]);  // nobody will ever read it
    }
    std::array<int, 2> slow{-1, -1};
    if (launch.stdout_mode == Stdout::nonblocking) {
        if (::pipe2(slow.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        const int flags = ::fcntl(slow[1], F_GETFL);
        if (flags < 0 || ::fcntl(slow[1], F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(slow[1], F_SETPIPE_SZ, 4096) < 0)
            throw std::system_error(errno, std::generic_category(), "cannot make a small non-blocking pipe");
    }
    if ((launch.stdout_mode == Stdout::file && out < 0) || err < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open the suite's output files");

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot fork");
    if (pid == 0) {
        ::setpgid(0, 0);
        if (launch.drop_dac && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                                ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
            ::_exit(124);
        const rlimit descriptors{static_cast<rlim_t>(launch.max_descriptors),
                                 static_cast<rlim_t>(launch.max_descriptors)};
        if (launch.max_descriptors != 0 && ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(124);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(124);
        switch (launch.stdout_mode) {
        case Stdout::file:
            if (::dup2(out, STDOUT_FILENO) < 0) ::_exit(124);
            break;
        case Stdout::closed:
            ::close(STDOUT_FILENO);
            break;
        case Stdout::broken_pipe:
            if (::dup2(broken[1], STDOUT_FILENO) < 0) ::_exit(124);
            break;
        case Stdout::nonblocking:
            if (::dup2(slow[1], STDOUT_FILENO) < 0) ::_exit(124);
            break;
        }
        // Whatever the test process ignores, the suite starts with the defaults,
        // SIGPIPE above all.
        ::signal(SIGPIPE, SIG_DFL);
        for (const int interrupt : {SIGINT, SIGTERM, SIGHUP}) ::signal(interrupt, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    ::close(err);
    if (broken[1] >= 0) ::close(broken[1]);
    if (slow[1] >= 0) {
        ::close(slow[1]);
        copiers.emplace_back([from = slow[0], to = launch.stdout_path] {
            std::ofstream file{to, std::ios::binary};
            std::array<char, 4096> buffer{};
            for (;;) {
                const ssize_t n = ::read(from, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                file.write(buffer.data(), n);
            }
            ::close(from);
        });
    }
    return pid;
}

// A row that hangs must not hang CTest: past the limit the suite's whole
// process group is killed and the row fails.
std::optional<Exit> wait_for(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        struct rusage usage {};
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            if (WIFSIGNALED(status)) return Exit{true, WTERMSIG(status), usage.ru_maxrss};
            return Exit{false, WEXITSTATUS(status), usage.ru_maxrss};
        }
        if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Can this process make a directory that the suite cannot write into? Not as
// root unless the capabilities that bypass permissions can be dropped.
bool can_refuse_writes() {
    if (::geteuid() != 0) return true;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------
// Reading the report

struct Report {
    std::map<std::string, std::string, std::less<>> outcomes;  // case -> "ok" / "FAILED"
    std::vector<std::string> order;
    std::string summary;
};

Report parse(const std::string& out) {
    Report report;
    std::istringstream lines{out};
    for (std::string line; std::getline(lines, line);) {
        // "test NAME ... ok" or "test NAME ... FAILED"
        const std::size_t dots = line.find(" ... ");
        const std::string_view outcome = dots == std::string::npos ? "" : std::string_view{line}.substr(dots + 5);
        if (line.starts_with("test ") && line.find(' ', 5) == dots && (outcome == "ok" || outcome == "FAILED")) {
            const std::string name = line.substr(5, dots - 5);
            report.order.push_back(name);
            report.outcomes[name] = outcome;
        } else if (line.starts_with("test result: ")) {
            report.summary = line;
        }
    }
    return report;
}

// The failure output of one case: from its "---- NAME stdout ----" line to the
// next case's, or to the closing list of failures.
std::optional<std::string> section_of(const std::string& out, std::string_view name) {
    const std::string header = "\n---- " + std::string(name) + " stdout ----\n";
    const std::size_t start = out.find(header);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t body = start + header.size();
    const std::size_t end = std::min(out.find("\n---- ", body), out.find("\n\nfailures:\n", body));
    return out.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

// Where `text` first differs from `expected` at `at`, told briefly: the texts
// can be megabytes long.
std::string mismatch(const std::string& text, std::size_t at, const std::string& expected) {
    std::size_t i = 0;
    while (i < expected.size() && at + i < text.size() && text[at + i] == expected[i]) ++i;
    if (i == expected.size()) return {};
    const auto excerpt = [](std::string_view s) { return "\"" + std::string(s.substr(0, 60)) + "\""; };
    return "differs at byte " + std::to_string(i) + " of the expected " + std::to_string(expected.size()) +
           ": expected " + excerpt(std::string_view{expected}.substr(i)) + ", shown " +
           excerpt(at + i < text.size() ? std::string_view{text}.substr(at + i) : std::string_view{});
}

struct Places {
    fs::path tmpdir;
    fs::path outside;
    fs::path pids;
    std::string no_tove;
};

std::string fill(std::string text, const Places& places) {
    text = replace_all(std::move(text), "{tmpdir}", places.tmpdir.string());
    text = replace_all(std::move(text), "{outside}", places.outside.string());
    text = replace_all(std::move(text), "{pids}", places.pids.string());
    return replace_all(std::move(text), "{no_tove}", places.no_tove);
}

void expect_failure_shown(const std::string& out, const Expect& expect, const Places& places) {
    SCOPED_TRACE("case " + std::string(expect.case_name));
    const auto section = section_of(out, expect.case_name);
    ASSERT_TRUE(section) << "no failure output for the case";
    const std::string& text = *section;
    const std::string message = fill(expect.message, places);
    std::size_t at = 0;

    {
        // "case 'NAME' failed at suite/hook_chain.cpp:LINE:COLUMN:", for a
        // failed step as for a failed check: the line of the step in the case.
        const std::string head = "case '" + std::string(expect.case_name) + "' failed at suite/hook_chain.cpp:";
        const std::size_t end = text.find('\n');
        ASSERT_TRUE(text.starts_with(head) && end != std::string::npos) << "no position line: " << text.substr(0, 200);
        const std::string position = text.substr(head.size(), end - head.size());
        const std::size_t colon = position.find(':');
        const auto digits = [](std::string_view s) {
            return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
        };
        EXPECT_TRUE(colon != std::string::npos && position.ends_with(':') &&
                    digits(std::string_view{position}.substr(0, colon)) &&
                    digits(std::string_view{position}.substr(colon + 1, position.size() - colon - 2)))
            << "not LINE:COLUMN: " << position;
        at = end + 1;
    }

    if (expect.shown == Shown::error_containing || expect.shown == Shown::check_containing) {
        const std::string first_line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(first_line.find(message), std::string::npos) << "\"" << message << "\" not in: " << first_line;
    } else {
        const std::size_t got_at = at + message.size();
        const std::string shown = message + expect.got.value_or("");
        const std::string diff = mismatch(text, at, shown);
        ASSERT_EQ(diff, "") << "the failure text";
        if (expect.got_contains.empty()) {
            at += shown.size();
            if (!shown.ends_with('\n')) {
                ASSERT_EQ(text.substr(at, 1), "\n") << "the failure text goes on after the expected one";
                ++at;
            }
            // A text check shows the whole text: right after it comes what the
            // case printed, starting with the record of its first tove run.
            if (expect.got) {
                EXPECT_EQ(text.substr(at, 5), "tove ") << "more text follows what \"got: \" showed";
            }
        } else {
            const std::size_t record = text.find("\ntove ", got_at);
            ASSERT_NE(record, std::string::npos) << "no record of the tove run after the failure text";
            const std::string got = text.substr(got_at, record - got_at);
            for (const auto& part : expect.got_contains)
                EXPECT_NE(got.find(part), std::string::npos) << "\"" << part << "\" not in what followed \"got: \": "
                                                             << got.substr(0, 500);
        }
    }
    for (const auto& also : expect.also)
        EXPECT_NE(text.find(fill(also, places)), std::string::npos) << "\"" << also << "\" not shown";
    for (const auto& absent : expect.absent)
        EXPECT_EQ(text.find(absent), std::string::npos) << "\"" << absent << "\" shown";
}

// Where the report holds a control character that a terminal would obey
// (anything below 0x20 but line feed and tab, DEL, a C1 character or byte),
// or npos. Whatever tove printed, the report shows it escaped.
std::size_t raw_control_at(std::string_view out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        const bool c1_character = byte == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F;
        const bool c1_byte = byte >= 0x80 && byte <= 0x9F && (i == 0 || static_cast<unsigned char>(out[i - 1]) < 0x80);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || c1_character || c1_byte) return i;
    }
    return std::string_view::npos;
}

void expect_report(const std::string& out, const Row& row, const Places& places) {
    const std::size_t control = raw_control_at(out);
    EXPECT_EQ(control, std::string_view::npos)
        << "a raw control character in the report: " << out.substr(control == std::string::npos ? 0 : control, 40);
    const Report report = parse(out);
    EXPECT_EQ(report.order.size(), case_names.size()) << "every case is reported once";
    for (const auto name : case_names) {
        const bool should_fail = std::any_of(row.fails.begin(), row.fails.end(),
                                             [&](const Expect& e) { return e.case_name == name; });
        const auto found = report.outcomes.find(name);
        if (found == report.outcomes.end()) {
            ADD_FAILURE() << name << " is not reported";
            continue;
        }
        EXPECT_EQ(found->second, should_fail ? "FAILED" : "ok") << name;
    }
    const std::size_t failed = row.fails.size();
    const std::string summary_start = failed == 0 ? "test result: ok. 7 passed; 0 failed; "
                                                  : "test result: FAILED. " + std::to_string(7 - failed) +
                                                        " passed; " + std::to_string(failed) + " failed; ";
    EXPECT_TRUE(report.summary.starts_with(summary_start + "0 ignored; 0 measured; 0 filtered out; finished in "))
        << report.summary;
    for (const auto& expect : row.fails) expect_failure_shown(out, expect, places);
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

bool process_gone(pid_t pid) {
    // Killed children of a killed parent may wait a moment for init to reap them.
    for (int tries = 0; tries < 250; ++tries) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) return true;
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A directory per row, removed at the end whatever happened.
class WorkDir {
public:
    explicit WorkDir(const std::string& row) {
        std::string pattern = (fs::temp_directory_path() / ("hook_chain_fault_" + row + "_XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ec;
        for (fs::recursive_directory_iterator it{path_, ec}; !ec && it != fs::recursive_directory_iterator{};
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all,
                                                                              fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, row) {
    const Row& row = GetParam();
    const WorkDir work{row.name};
    Places places{work.path() / "tmp", work.path() / "outside", work.path() / "pids", HOOK_CHAIN_NO_TOVE};
    if (row.setting == Setting::tmpdir_missing) places.tmpdir = work.path() / "missing";
    else fs::create_directory(places.tmpdir);
    if (row.setting == Setting::tmpdir_unwritable) {
        if (!can_refuse_writes()) GTEST_SKIP() << "running as root without the means to drop CAP_DAC_OVERRIDE";
        fs::permissions(places.tmpdir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    // What a planted link points at: it must outlive the sandbox it was planted in.
    fs::create_directories(places.outside / "keep");
    std::ofstream{places.outside / "keep" / "precious.txt"} << "still here\n";

    Launch launch;
    launch.program = row.suite == Suite::faulty    ? HOOK_CHAIN_FAULTY
                     : row.suite == Suite::no_tove ? HOOK_CHAIN_NO_TOVE_SUITE
                                                   : HOOK_CHAIN_FAULTY_FIXTURES;
    launch.args = row.args;
    launch.env = {{"TMPDIR", places.tmpdir.string()}};
    if (!row.selector.empty()) launch.env.emplace_back("HOOK_CHAIN_FAULT", row.selector);
    if (!row.agents.empty()) launch.env.emplace_back("HOOK_CHAIN_FAULT_AGENT", row.agents);
    if (!row.text.empty()) launch.env.emplace_back("HOOK_CHAIN_FAULT_TEXT", fill(row.text, places));
    if (!row.with.empty()) launch.env.emplace_back("HOOK_CHAIN_FAULT_WITH", row.with);
    if (!row.fixture_fault.empty()) launch.env.emplace_back("HOOK_CHAIN_FIXTURE_FAULT", row.fixture_fault);
    // AddressSanitizer keeps up to 256 MiB of freed memory in quarantine by
    // default: its memory, not the suite's, so it is left out of the measure.
    if (row.peak_rss_mib != 0) launch.env.emplace_back("ASAN_OPTIONS", "quarantine_size_mb=0");
    launch.drop_dac = row.setting == Setting::tmpdir_unwritable || row.setting == Setting::without_dac;
    if (row.setting == Setting::without_dac && !can_refuse_writes())
        GTEST_SKIP() << "running as root without the means to drop CAP_DAC_OVERRIDE";
    launch.max_descriptors = row.setting == Setting::few_descriptors ? 64 : 0;
    launch.stdout_mode = row.setting == Setting::stdout_closed        ? Stdout::closed
                         : row.setting == Setting::stdout_broken_pipe ? Stdout::broken_pipe
                         : row.setting == Setting::stdout_nonblocking ? Stdout::nonblocking
                                                                      : Stdout::file;

    const bool in_a_row = row.setting == Setting::many_in_a_row;
    const bool interrupted = row.setting == Setting::interrupt_group || row.setting == Setting::terminate;
    const std::size_t runs = row.setting == Setting::many_at_once ? 20 : in_a_row ? 100 : 1;
    std::vector<pid_t> pids;
    std::vector<std::thread> copiers;
    const auto launch_one = [&](std::size_t i) {
        launch.stdout_path = work.path() / ("stdout." + std::to_string(i));
        launch.stderr_path = work.path() / ("stderr." + std::to_string(i));
        pids.push_back(start(launch, copiers));
    };
    if (!in_a_row)
        for (std::size_t i = 0; i < runs; ++i) launch_one(i);
    for (std::size_t i = 0; i < runs; ++i) {
        SCOPED_TRACE(runs > 1 ? "suite process " + std::to_string(i) : std::string{});
        if (in_a_row) launch_one(i);
        if (interrupted) {
            // Once a tove runs (it noted its pid), not after some time.
            const auto give_up = std::chrono::steady_clock::now() + 120s;
            while (read_file(places.pids).empty() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(10ms);
            ASSERT_FALSE(read_file(places.pids).empty()) << "no tove started";
            if (row.setting == Setting::interrupt_group) ::kill(-pids[i], SIGINT);
            else ::kill(pids[i], SIGTERM);
        }
        const auto exit = wait_for(pids[i], 300s);
        for (auto& copier : copiers) copier.join();  // the report is whole once the suite has gone
        copiers.clear();
        ASSERT_TRUE(exit) << "the suite did not end within 300 s and was killed";
        const std::string out = read_file(work.path() / ("stdout." + std::to_string(i)));
        const std::string err = read_file(work.path() / ("stderr." + std::to_string(i)));
        if (row.peak_rss_mib != 0) {
            EXPECT_LT(exit->peak_rss_kib, row.peak_rss_mib * 1024) << "peak resident set of the suite, KiB";
        }
        if (interrupted) {
            const int signal = row.setting == Setting::interrupt_group ? SIGINT : SIGTERM;
            EXPECT_EQ(describe(*exit), describe(Exit{true, signal})) << "stderr: " << err.substr(0, 2000);
            continue;
        }
        const bool report_lost = launch.stdout_mode == Stdout::closed || launch.stdout_mode == Stdout::broken_pipe;
        const int expected_status = row.fails.empty() && !report_lost ? 0 : 101;
        EXPECT_EQ(describe(*exit), describe(Exit{false, expected_status})) << "stderr: " << err.substr(0, 2000);
        if (report_lost) {
            EXPECT_TRUE(err.starts_with("error: ")) << "stderr: " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one error line: " << err;
        } else {
            EXPECT_EQ(err, "") << "the suite wrote to its standard error";
            expect_report(out, row, places);
            if (HasFatalFailure() || HasNonfatalFailure())
                std::cerr << "---- suite output (first 8 KiB) ----\n" << out.substr(0, 8192) << '\n';
        }
        if (in_a_row && (HasFatalFailure() || HasNonfatalFailure())) break;  // one failed run tells it all
    }

    // A process left behind would write into $HOME a second after its run; give
    // it the chance to bring a sandbox back, so that the check below would see it.
    if (row.selector.find(":background") != std::string::npos) std::this_thread::sleep_for(1500ms);
    if (row.setting == Setting::tmpdir_missing) {
        EXPECT_FALSE(fs::exists(places.tmpdir)) << "the suite created its missing TMPDIR";
    } else {
        EXPECT_EQ(entries_of(places.tmpdir), std::vector<std::string>{}) << "sandboxes left in " << places.tmpdir;
    }
    EXPECT_EQ(read_file(places.outside / "keep" / "precious.txt"), "still here\n")
        << "a directory outside the sandbox lost its file";
    if (row.selector.ends_with(":hang") || row.selector.find(":background") != std::string::npos) {
        const std::string pid_list = read_file(places.pids);
        std::istringstream in{pid_list};
        int count = 0;
        for (pid_t pid = 0; in >> pid; ++count) EXPECT_TRUE(process_gone(pid)) << "tove process " << pid << " lives on";
        if (row.selector.ends_with(":hang") && !interrupted) {
            EXPECT_EQ(count, 2) << "the hanging tove and its child both started";
        } else {
            EXPECT_GE(count, 1) << "no process noted its pid";
        }
    }
}

std::string row_name(const testing::TestParamInfo<Row>& info) { return info.param.name; }

// How gtest names a row in its own messages.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(fault, FaultMatrix, testing::ValuesIn(rows()), row_name);

// ---------------------------------------------------------------------------
// The table in docs/

// Bytes as a table cell shows them: line ends and other controls escaped,
// bytes that are not UTF-8 as \xNN, texts longer than `shown` cut.
std::string cell_text(std::string_view bytes, std::size_t shown) {
    std::string out;
    std::size_t i = 0;
    for (; i < bytes.size() && i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        std::array<char, 8> hex{};
        switch (bytes[i]) {
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '|': out += "\\|"; continue;
        default: break;
        }
        const auto is_continuation = [&](std::size_t at) {
            return at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0u) == 0x80u;
        };
        std::size_t length = byte < 0x80 ? 1 : (byte >= 0xC2 && byte <= 0xDF) ? 2 : (byte >= 0xE0 && byte <= 0xEF) ? 3
                                          : (byte >= 0xF0 && byte <= 0xF4) ? 4 : 0;
        bool valid = length != 0 && !(byte < 0x20 || byte == 0x7f);
        for (std::size_t k = 1; valid && k < length; ++k) valid = is_continuation(i + k);
        if (valid && length > 1) {
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            valid = !(byte == 0xE0 && second < 0xA0) && !(byte == 0xED && second > 0x9F) &&
                    !(byte == 0xF0 && second < 0x90) && !(byte == 0xF4 && second > 0x8F);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length - 1;
        } else {
            std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
            out += hex.data();
        }
    }
    if (i < bytes.size()) out += "… (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// What the suite prints is shown whole; only what tove printed may be cut.
constexpr std::size_t whole = std::string_view::npos;
constexpr std::size_t cut = 80;

std::string code(std::string_view bytes, std::size_t shown = whole) {
    return bytes.empty() ? "" : "`" + cell_text(bytes, shown) + "`";
}

std::string generate_doc() {
    std::ostringstream doc;
    doc << "# Fault matrix\n\n"
           "Each row runs the whole suite against a tove with one fault (or, in the last group, in broken\n"
           "surroundings) and checks that exactly the case named fails, with exactly the message shown, that\n"
           "the other cases pass, that the exit status is 101 (0 when no case may fail) and that no sandbox\n"
           "is left behind. Rows with no failing case are faults the suite must tolerate.\n\n"
           "The faulty tove is tests/faults/tove_faulty.cpp: `HOOK_CHAIN_FAULT=RUN:ACTION` picks the fault,\n"
           "`HOOK_CHAIN_FAULT_AGENT` limits it to the runs of some agents, `HOOK_CHAIN_FAULT_TEXT` and\n"
           "`HOOK_CHAIN_FAULT_WITH` are its arguments. Every other run is the reference tove itself. The checks\n"
           "a case makes before tove runs are reached with a suite built with faulty fixtures instead\n"
           "(tests/faults/faulty_fixtures.hpp, `HOOK_CHAIN_FIXTURE_FAULT`). Paths made\n"
           "per row are shown as {tmpdir} (the suite's TMPDIR), {outside} (a directory outside it), {pids}\n"
           "(where a hanging tove notes its processes) and {no_tove} (the path where no tove exists). For a\n"
           "text check the message is followed by what came after \"got: \", or by parts of it (+ …X…) where\n"
           "that is the reference's own output; what tove printed is cut here after 80 bytes but compared whole.\n\n"
           "This file is generated from the table in tests/faults/fault_matrix_test.cpp by\n"
           "`fault_matrix_tests --write-doc`; the test `FaultMatrixDoc.matches_the_table` fails when they differ.\n"
           "Run one row with `ctest -R fault/FaultMatrix.row/NAME`.\n";
    std::string_view group;
    for (const Row& row : rows()) {
        if (row.group != group) {
            group = row.group;
            doc << "\n## " << group << "\n\n"
                << "| Row | Fault | Selected by | Case that fails | Message |\n"
                << "|---|---|---|---|---|\n";
        }
        std::string selected;
        if (!row.selector.empty()) selected = "`" + row.selector + "`";
        if (!row.agents.empty()) selected += ", agents `" + row.agents + "`";
        if (!row.text.empty()) selected += ", text " + code(row.text);
        if (!row.with.empty()) selected += ", with " + code(row.with);
        if (!row.args.empty()) {
            std::string args;
            for (const auto& arg : row.args) args += " " + arg;
            selected += "; suite run with `" + args.substr(1) + "`";
        }
        if (row.selector.empty()) selected = "no fault: the reference tove";
        if (row.suite == Suite::no_tove) selected = "a suite built with a tove path where nothing exists";
        if (row.suite == Suite::faulty_fixtures)
            selected = "`HOOK_CHAIN_FIXTURE_FAULT=" + row.fixture_fault + "` (suite with faulty fixtures)";
        if (row.setting == Setting::interrupt_group || row.setting == Setting::terminate) {
            doc << "| " << row.name << " | " << row.fault << " | " << selected << " | none: killed by "
                << (row.setting == Setting::terminate ? "SIGTERM" : "SIGINT")
                << ", no sandbox and no tove process left | |\n";
            continue;
        }
        if (row.setting == Setting::stdout_closed || row.setting == Setting::stdout_broken_pipe) {
            doc << "| " << row.name << " | " << row.fault << " | " << selected
                << " | none: one `error: ` line on standard error, exit 101, no SIGPIPE death | |\n";
            continue;
        }
        if (row.fails.empty()) {
            doc << "| " << row.name << " | " << row.fault << " | " << selected << " | none, exit 0 | |\n";
            continue;
        }
        bool first = true;
        for (const auto& expect : row.fails) {
            std::string message = code(expect.message);
            if (expect.shown == Shown::error_containing || expect.shown == Shown::check_containing)
                message = "… " + message + " …";
            if (expect.got) message += expect.got->empty() ? " (nothing)" : " + " + code(*expect.got, cut);
            for (const auto& part : expect.got_contains) message += " + …" + code(part) + "…";
            for (const auto& also : expect.also) message += "; also shows " + code(also);
            for (const auto& absent : expect.absent) message += "; no " + code(absent) + " run";
            doc << "| " << (first ? row.name : "") << " | " << (first ? row.fault : "") << " | "
                << (first ? selected : "") << " | " << expect.case_name << " | " << message << " |\n";
            first = false;
        }
    }
    return doc.str();
}

TEST(FaultMatrixDoc, matches_the_table) {
    const std::string committed = read_file(HOOK_CHAIN_FAULT_DOC);
    EXPECT_TRUE(committed == generate_doc())
        << HOOK_CHAIN_FAULT_DOC << " is out of date: run `fault_matrix_tests --write-doc` and commit it";
}

TEST(FaultMatrixDoc, row_names_are_unique) {
    std::vector<std::string> names;
    for (const Row& row : rows()) names.push_back(row.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view{argv[1]} == "--write-doc") {
        std::ofstream out{HOOK_CHAIN_FAULT_DOC, std::ios::binary | std::ios::trunc};
        out << generate_doc();
        return out.flush() ? 0 : 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
