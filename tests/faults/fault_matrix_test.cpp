// The fault matrix: the whole suite, run against a tove with one fault per row,
// must fail exactly the case that guards against that fault, with that check's
// message, pass the other six, exit 101 and leave no sandbox behind. Rows without
// a failure are faults the suite must tolerate; the last rows break the suite's
// own surroundings (TMPDIR, standard output, many runs at once).
//
// Adding a fault is adding a row, here. docs/fault-matrix.md is generated from
// the rows: `fault_matrix_tests --write-doc` rewrites it and FaultMatrixDoc fails
// when it is out of date. How a row is run is in run_row.cpp, how its report is
// judged in report_check.cpp, the doc in doc.cpp.

#include "matrix.hpp"
#include "support/built.hpp"
#include "support/case_names.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace matrix {
namespace {

// These seven names must match the suite's own case names letter for letter: rows name their
// failing case with them, and spawn_failures compares them with the names the suite reports. This
// case is the one that meets empty-agent. It accepts output of white space alone, which is why the
// row printing blanks, tabs and line ends expects no failure while the row printing {} does.
constexpr std::string_view empty_case = "hook_check_no_messages_returns_empty";
// Meets msg-agent. The chain case drains a message through hook-check too, so a fault both would
// notice is limited by agent: hook-check:silent stands in the table once with msg-agent and once
// with chain-agent, each time with another failing case. Faults in the delivered mark, such as
// hook-check:undeliver, need no such limit because their rows expect this case alone to fail.
constexpr std::string_view drain_case = "hook_check_drains_pending_message";
// Meets idle-agent, whose .idle-ready exists before hook-check runs and must be gone afterwards.
// The row with the faulty write_file fixture fails on the first half of that, before tove has run,
// and so also demands that no hook-check run is shown.
constexpr std::string_view clear_case = "hook_check_clears_idle_ready";
// Meets idle-set-agent. Its first tove run is hook-idle, so spawn_failures has to list it by name.
// It looks for .idle-ready to exist and not for its kind: the row that makes it a directory
// expects no failure.
constexpr std::string_view set_case = "hook_idle_sets_idle_ready";
// Meets idle-drain-agent and also starts with hook-idle. It is stricter about output than the
// empty check: a single line end already fails it, since hook-idle is to print nothing. For the
// inbox it counts the entries and does not look at names or content, so renaming and rewriting a
// file is tolerated while a second file or a link gives 2 instead of 1.
constexpr std::string_view inbox_case = "hook_idle_leaves_messages_for_poll";
// Meets cache-agent with the session test-session-cache-006. The cache is searched for both ids as
// plain text and not parsed, so a line with the agent first passes. Each id has a check and a
// message of its own, which is why there are two rows, each leaving out one of them.
constexpr std::string_view cache_case = "session_cache_populated_on_lookup";
// Meets chain-agent and runs deliver, then hook-check, then hook-idle. The order decides what can
// be noticed: an .idle-ready created by deliver is tolerated because hook-check removes it before
// the case looks, whereas one created by hook-check itself makes the case fail.
constexpr std::string_view chain_case = "full_hook_chain_deliver_check_idle";

// Builds the text of a failed comparison, with the value found before the value wanted.
// equality(inbox_count, "2", "1") gives the head, then "  actual: 2", then "expected: 1" on lines
// of their own; the two spaces line the values up. A head that ends in a line end, as the deliver
// rows quote from standard error, leaves an empty line before the values. Spacing counts, because
// the message is compared byte for byte.
std::string equality(std::string_view head, std::string_view actual, std::string_view expected) {
    return std::string(head) + "\n  actual: " + std::string(actual) + "\nexpected: " + std::string(expected);
}

// 8 MiB of numbered 16-byte lines, so a lost, repeated or reordered chunk shows.
constexpr std::size_t flood_bytes = 8u << 20;
// The rows hold this function itself and not its result, so building the table does not build the
// 8 MiB. The text must equal what the flood action prints, byte for byte: 524288 lines, from
// 000000000000000 to 000000000524287. Changing the line format or the size here means changing the
// faulty tove too, and the count of 8388608 bytes that the flood rows expect for standard error.
std::string flood_text() {
    std::string text;
    // The final size is known, so the string takes its memory once instead of growing again and
    // again.
    text.reserve(flood_bytes);
    // Sixteen bytes of line and one for the NUL that snprintf adds. With an array of 16 the line
    // end would be cut off to make room for the NUL.
    std::array<char, 17> line{};
    for (std::size_t n = 0; n < flood_bytes / 16; ++n) {
        std::snprintf(line.data(), line.size(), "%015zu\n", n);
        // The length is given so that exactly 16 bytes are taken and the NUL stays out. That keeps
        // the total at 524288 times 16, which is 8388608 bytes.
        text.append(line.data(), 16);
    }
    return text;
}

// Expects the same message from each case of the suite, for surroundings that stop them all, such
// as a TMPDIR that does not exist. The names come from the suite, so a new case is expected to
// fail here as well without a change to the rows. The caller picks how the message is matched;
// both rows use error_containing because the message given is only a part of the line the suite
// prints.
std::vector<Expect> every_case(const std::string& message, Shown shown) {
    std::vector<Expect> all;
    // Expect is filled by position, so the order of its members matters here and in the rows:
    // case, message, the text after "got: ", parts of that text, the way the message is shown, and
    // what else must be shown. The empty braces ask for none of these. What must not be shown and
    // a function that makes the text can follow, and are left off here.
    for (const std::string& name : case_names()) all.push_back(Expect{name, message, {}, {}, shown, {}});
    return all;
}

// Expectations for the row where nothing exists at the tove path. Each case fails at the first
// tove run it tries, so the message depends on which command comes first in that case. The whole
// error is compared, unlike in every_case, so both the step and the reason have to be right.
std::vector<Expect> spawn_failures() {
    // The reason is taken from the C++ library and not written out, so it follows the platform's
    // own wording for ENOENT, commonly "No such file or directory". {no_tove} stays a placeholder
    // in the table, because the path is made per row, and the doc shows it as it stands.
    const std::string spawn = "cannot spawn {no_tove}: " + std::generic_category().message(ENOENT);
    std::vector<Expect> all;
    for (const std::string& name : case_names()) {
        // Only these two cases start with hook-idle. The chain case runs hook-idle too, but gets
        // no further than deliver, so it is told apart in the next step.
        const bool idle = name == set_case || name == inbox_case;
        // The empty, drain, clear and cache cases reach the last branch, and so would a case added
        // to the suite later. One that starts with another command than hook-check has to be named
        // here, or this row expects the wrong step from it.
        const std::string step = name == chain_case ? "deliver failed"
                                 : idle             ? "failed to spawn hook-idle"
                                                    : "failed to spawn hook-check";
        // For the chain case this gives "deliver failed: cannot spawn {no_tove}: " and the reason;
        // for the inbox case it starts with "failed to spawn hook-idle: " instead.
        all.push_back(Expect{name, step + ": " + spawn, {}, {}, Shown::error, {}});
    }
    return all;
}

// Heads of comparisons that several rows or cases share. They are std::string objects built at
// program start, and rows() copies from them, so rows() must not be called from the initializer of
// a global in another file, which may run earlier. This one belongs to the empty and drain cases;
// the clear, cache and chain cases show the bare condition instead. A run killed by a signal fails
// the same check with -1 as its exit code, and the row for it also wants "killed by signal 9"
// shown.
const std::string hook_check_exit = "hook-check should always exit 0";
// Only the set case words its exit check this way. The inbox and chain cases name the bare
// condition, out.exit_code and idle.exit_code, so their rows for exit 3 spell the head out.
const std::string hook_idle_exit = "hook-idle should always exit 0";
// One count catches four faults: deleting the file or moving it out gives 0 for 1, adding a file
// or planting a link gives 2 for 1. The link row shows that the link counts as an entry of its own
// and that its target outside the sandbox need not be opened for that.
const std::string inbox_count = "inbox message should remain for poll to deliver";
// A row left pending and a row deleted both make this count 0 instead of 1, so the two faults
// expect the same message. A delivered row that is queued again passes this check and is caught by
// the count of pending messages, which finds 1 instead of 0.
const std::string delivered_count = "spool message should be marked delivered after hook-check";

}  // namespace

// Gives the names as the suite program itself reports them, in contrast to the constants above,
// which are written by hand. The helpers that expect a failure from each case use it, so they
// follow the suite when cases are added or renamed.
const std::vector<std::string>& case_names() {
    // The names are fetched on the first call and kept for the rest of the program, so later calls
    // cost nothing and the reference handed out stays valid. If fetching throws, nothing is kept
    // and the next call tries again.
    static const std::vector<std::string> names = support::case_names(built::faulty);
    return names;
}

// The one table behind both the tests and the doc, in the order in which both use it. It is built
// on the first call, and building it calls case_names through spawn_failures and every_case. Those
// functions must not call rows() in turn: entering the initializer of a static local again while
// it still runs is undefined behavior.
const std::vector<Row>& rows() {
    // Fields left out keep their defaults, and named fields must come in the order Row declares
    // them. An empty .fails means the suite must pass, except where .setting closes its output or
    // interrupts it. When several cases would notice a fault, .agents narrows it to one:
    // hook-check:exit appears with msg-agent, idle-agent, cache-agent and chain-agent, each with
    // its own case. A hex escape before a hex digit needs the literal split, as between \x9b and
    // 1A. The flood row's 1056964608 cut bytes are 1 GiB less the 16 MiB kept.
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
         .fails = {{drain_case,
                    "hook-check should output hookSpecificOutput JSON, got: ",
                    {},
                    {"\"hook_output\"", "Hello from integration test", "tove_messages"}}}},
        {.name = "drain_catches_escaped_body",
         .group = "Spool drain",
         .fault = "hook-check escapes every space of its output as \\u0020",
         .selector = "hook-check:replace",
         .agents = "msg-agent",
         .text = " ",
         .with = "\\u0020",
         .fails = {{drain_case,
                    "hook-check should include message body in output, got: ",
                    {},
                    {R"(Hello\u0020from\u0020integration\u0020test)", "hookSpecificOutput", "tove_messages"}}}},
        {.name = "drain_catches_missing_tove_messages",
         .group = "Spool drain",
         .fault = "hook-check wraps the messages in <messages> instead of <tove_messages>",
         .selector = "hook-check:replace",
         .text = "tove_messages",
         .with = "messages",
         .fails = {{drain_case,
                    "hook-check should wrap messages in tove_messages XML, got: ",
                    {},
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
         .fails = {{set_case,
                    "assertion failed: !perch.join(\".idle-ready\").exists()",
                    {},
                    {},
                    Shown::check,
                    {},
                    {"tove hook-idle"}}}},
        {.name = "clear_catches_idle_ready_the_fixture_did_not_write",
         .group = "Idle-ready flag",
         .fault = "writing .idle-ready before hook-check does nothing; the case fails before tove runs",
         .suite = Suite::faulty_fixtures,
         .fixture_fault = "write_file:skip-idle-ready",
         .fails = {{clear_case,
                    "assertion failed: perch.join(\".idle-ready\").exists()",
                    {},
                    {},
                    Shown::check,
                    {},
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
         .text = R"({"test-session-cache-006":""})",
         .fails = {{cache_case,
                    "session cache should map session_id to tove_id, got: ", R"({"test-session-cache-006":""})"}}},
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
         .fails = {{empty_case,
                    "hook-check with no messages should produce empty stdout, got: ",
                    {},
                    {},
                    Shown::check,
                    {"stderr (8388608 bytes)"},
                    {},
                    flood_text}}},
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
         .fails = {{empty_case, "tove hook-check ran longer than the 5 s limit and was killed", {}, {}, Shown::error}}},

        // Hostile toves and surroundings: whatever tove leaves or prints, the
        // suite ends, judges, cleans up and writes a whole report.
        {.name = "hostile_cache_named_pipe_is_refused",
         .group = "Hostile toves",
         .fault = "hook-check leaves a named pipe that nobody writes as .session-cache",
         .selector = "hook-check:cache-fifo",
         .agents = "cache-agent",
         .fails = {{cache_case,
                    "/.vesk/tovery/.session-cache: it is a named pipe, not a regular file",
                    {},
                    {},
                    Shown::error_containing}}},
        {.name = "hostile_cache_link_to_dev_zero_is_refused",
         .group = "Hostile toves",
         .fault = "hook-check leaves .session-cache as a link to /dev/zero",
         .selector = "hook-check:cache-link",
         .agents = "cache-agent",
         .text = "/dev/zero",
         .fails = {{cache_case,
                    "/.vesk/tovery/.session-cache: it is a character device, not a regular file",
                    {},
                    {},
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
         .text = "700" +
                 [] {
                     // The lambda is called on the spot and its result joined to the mode, giving
                     // "700 d d d" and so on with a hundred names, 203 bytes in all. Mode 700
                     // leaves the owner full access, so depth is the only difficulty in this row.
                     // A removal that held one descriptor open per level would need 100, more than
                     // the 64 this setting allows.
                     std::string names;
                     // The space comes before the name so that it also parts the first one from
                     // the mode, the same form as "000 locked inner" in the rows above.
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
         .fails = {{clear_case,
                    "/.vesk/tovery/idle-agent/.idle-ready: " + std::generic_category().message(EACCES),
                    {},
                    {},
                    Shown::check_containing}}},
        {.name = "hostile_escape_sequences_are_shown_escaped",
         .group = "Hostile toves",
         .fault = "hook-idle clears the screen, sets the window title and overwrites a line with a forged outcome",
         .selector = "hook-idle:print",
         .agents = "idle-drain-agent",
         .text = "\x1b[2J\x1b]0;pwned\x07\rtest hook_idle_leaves_messages_for_poll ... ok\xc2\x9b"
                 "1A\x7f",
         .fails = {{inbox_case, "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ",
                    R"(\x1b[2J\x1b]0;pwned\x07\rtest hook_idle_leaves_messages_for_poll ... ok\u{9b}1A\x7f)"}}},
        {.name = "hostile_non_blocking_stdout_gets_the_whole_report",
         .group = "Hostile toves",
         .fault = "the suite's standard output is a non-blocking pipe; hook-check floods 8 MiB into the report",
         .selector = "hook-check:flood",
         .agents = "empty-agent",
         .setting = Setting::stdout_nonblocking,
         .fails = {{empty_case,
                    "hook-check with no messages should produce empty stdout, got: ",
                    {},
                    {},
                    Shown::check,
                    {"stderr (8388608 bytes)"},
                    {},
                    flood_text}}},

        {.name = "hostile_home_replaced_by_a_link_is_neither_followed_nor_kept",
         .group = "Hostile toves",
         .fault = "hook-idle replaces its HOME, the sandbox itself, by a link to a directory outside it; the "
                  "suite runs with --keep-failed",
         .selector = "hook-idle:home-link",
         .agents = "idle-set-agent",
         .text = "{outside}",
         .args = {"--keep-failed", "{kept}"},
         .fails = {{set_case,
                    ".idle-ready should be set by hook-idle",
                    {},
                    {},
                    Shown::check,
                    {"is no longer a directory: it was replaced by a link to {outside}, which the suite does not "
                     "follow",
                     "sandbox removed, not kept in {kept}/hook_idle_sets_idle_ready: the sandbox home "},
                    {"precious.txt", "sandbox kept in"}}}},
        {.name = "hostile_10_mib_line_keeps_the_junit_report_readable",
         .group = "Hostile toves",
         .fault = "hook-idle prints 10 MiB on one line; the suite reports as JUnit: the message attribute is "
                  "short, the body bounded, and xmllint reads it with its default limits",
         .selector = "hook-idle:print-mib",
         .agents = "idle-drain-agent",
         .text = "10",
         .setting = Setting::junit_report,
         .fails = {{inbox_case,
                    "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ",
                    {},
                    {},
                    Shown::check,
                    {"zzzzzzzz", "\n[the JUnit report leaves out ",
                     "tove hook-idle (TOVE_SESSION_ID=test-session-idle-drain-005) exited 0\n"}}}},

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
         .fails = {{chain_case,
                    equality("deliver should exit 0, stderr: deliver: no agent named chain-agent\n", "1", "0")}}},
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
         .text = "{pids}",
         .escapes_its_group = true},
        {.name = "ending_flood_of_1_gib_keeps_memory_bounded",
         .group = "How a run ends",
         .fault = "hook-check prints 1 GiB for two agents whose cases run at once; the suite's peak memory "
                  "stays below 256 MiB",
         .selector = "hook-check:flood-gib",
         .agents = "empty-agent,msg-agent",
         .fails = {{empty_case,
                    "hook-check with no messages should produce empty stdout, got: ",
                    {},
                    {"yyyyyyyy",
                     "[hook_chain kept the first 16 MiB of standard output and cut 1056964608 more "
                     "bytes]"}},
                   {drain_case,
                    "hook-check should output hookSpecificOutput JSON, got: ",
                    {},
                    {"yyyyyyyy",
                     "[hook_chain kept the first 16 MiB of standard output and cut 1056964608 more "
                     "bytes]"}}},
         .peak_rss_mib = 256},
        {.name = "ending_slow_hook_run_passes_with_a_note",
         .group = "How a run ends",
         .fault = "hook-idle does its work right, then takes 1.2 s more: every case passes, and the report notes "
                  "the slow run, since a hook host waits for it at every prompt",
         .selector = "hook-idle:slow",
         .agents = "idle-set-agent",
         .text = "1200",
         .notes = {"hook_idle_sets_idle_ready: tove hook-idle took 1.2"}},
        {.name = "ending_sigint_to_the_group_leaves_nothing",
         .group = "How a run ends",
         .fault = "hook-check never ends, nor does its child; Ctrl-C (SIGINT to the suite's process group) "
                  "while they run: the suite reports the cases cut short as interrupted, with their runs and rerun "
                  "commands, and dies of SIGINT",
         .selector = "hook-check:hang",
         .text = "{pids}",
         .setting = Setting::interrupt_group},
        {.name = "ending_sigint_during_a_junit_report_leaves_nothing",
         .group = "How a run ends",
         .fault = "hook-check never ends, nor does its child; Ctrl-C while they run, the report in JUnit: the "
                  "document is whole, counts no failure and shows the cases cut short in its output",
         .selector = "hook-check:hang",
         .text = "{pids}",
         .args = {"--format", "junit"},
         .setting = Setting::interrupt_group},
        {.name = "ending_sigterm_leaves_nothing",
         .group = "How a run ends",
         .fault = "hook-check never ends, nor does its child; SIGTERM to the suite while they run: the suite "
                  "reports the cases cut short as interrupted and dies of SIGTERM",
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
                    {},
                    {},
                    Shown::check,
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
        {.name = "suite_passes_with_tmpdir_through_a_link",
         .group = "Suite robustness",
         .fault = "TMPDIR is a symbolic link to the directory (as the temporary directory under /var is on macOS): "
                  "the sandboxes, and the data homes in them, lie under a link",
         .setting = Setting::tmpdir_linked},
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
    // The table lives until the program ends, so callers may keep references and views into its
    // rows, as the doc generator does with the group it printed last.
    return table;
}

namespace {

// Names each test after its row, as in fault/FaultMatrix.row/drain_catches_exit_3. Without it
// GoogleTest would number the tests, and adding a row in the middle would shift the numbers of
// those after it. GoogleTest wants such names unique and made of letters, digits and underscores,
// so a row's name cannot hold spaces or hyphens.
std::string row_name(const testing::TestParamInfo<Row>& info) { return info.param.name; }

}  // namespace

// GoogleTest finds this function through the namespace of Row, so it has to stand in matrix itself
// and not in the unnamed namespace, where that lookup would miss it. Without it a row would be
// printed as the raw bytes of the object, which say nothing about which row failed.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Makes one FaultMatrix test per row. GoogleTest evaluates rows() during InitGoogleTest, after
// main has started, so the strings above are built by then. ValuesIn copies the rows, so the tests
// work on copies and not on the table. A run with --write-doc returns before that point and
// reaches the table only through the doc generator.
INSTANTIATE_TEST_SUITE_P(fault, FaultMatrix, testing::ValuesIn(rows()), row_name);

}  // namespace matrix
