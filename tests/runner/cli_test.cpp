// The runner seen from outside: the demo run as a child with command lines,
// environments and standard outputs that users and CI give it.

#include "support.hpp"
#include "support/built.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

using namespace runner_test;

namespace {

// The suite's own case names, which the demo stands in for.
const std::vector<std::string>& all_names() {
    // The static local is filled on the first call and shared afterwards, so the names are looked
    // up once per test program. Tests compare this vector directly with the sorted result of
    // reported_cases, so it has to be in name order too.
    static const std::vector<std::string> names = support::case_names(built::suite);
    return names;
}

// Names of the cases the report says ran, in name order.
std::vector<std::string> reported_cases(const std::string& out) {
    // Duplicates are kept on purpose of the comparison: a case reported twice gives a longer
    // vector than the expected one, so the test fails.
    std::vector<std::string> names;
    for (const std::string& text : lines_of(out)) {
        // The summary also starts with "test ", but it goes on after its outcome word and so has
        // neither of the endings looked for below.
        if (!text.starts_with("test ")) continue;
        // The outcomes are matched as plain text, so a coloured report would yield no names;
        // callers pass reports made without colour.
        for (const std::string_view outcome : {" ... ok", " ... FAILED"}) {
            // Five is the length of "test ". For "test abc ... ok", 15 characters long, the ending
            // takes 7, which leaves substr(5, 3), that is "abc".
            if (text.ends_with(outcome)) names.push_back(text.substr(5, text.size() - 5 - outcome.size()));
        }
    }
    // With several workers the cases may end in a different order on each run; sorting makes the
    // result comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The summary line without its time.
std::string summary(const std::string& out) {
    // The first matching line wins. The time differs from run to run, so the text is cut before ";
    // finished in "; if that part is absent, find returns npos and substr keeps the whole line.
    for (const std::string& text : lines_of(out)) {
        if (text.starts_with("test result: ")) return text.substr(0, text.find("; finished in "));
    }
    // This text can't equal anything summary_of builds, so a report that lacks a summary fails the
    // comparison and shows why.
    return "(no summary)";
}

// Builds the text that summary is expected to return. For example, ("ok", 2, 0, 5) gives "test
// result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 5 filtered out". The ignored and measured
// counts are fixed at 0.
std::string summary_of(const char* outcome, std::size_t passed, std::size_t failed, std::size_t filtered) {
    // The first literal is made a std::string because two C strings can't be joined with +.
    return std::string{"test result: "} + outcome + ". " + std::to_string(passed) + " passed; " +
           std::to_string(failed) + " failed; 0 ignored; 0 measured; " + std::to_string(filtered) + " filtered out";
}

// One command line and the cases it should run. The names in selected must be in name order, since
// they are compared with the sorted list from reported_cases.
struct SelectionRow {
    std::vector<std::string> args;
    std::vector<std::string> selected;
};

// Each row is checked in three places that have to agree: the case lines, the "running" line at
// the start and the summary at the end.
TEST(RunnerCli, selects_cases_by_filters_exact_names_and_skips) {
    // Several filters widen the selection, as "session" and "empty" show with one case each, while
    // each skip narrows it. In the row with --skip=full, "idle" picks four cases, hook_idle
    // removes two and full removes one, which leaves one.
    const std::vector<SelectionRow> rows{
        {{}, all_names()},
        {{"hook_check"},
         {"hook_check_clears_idle_ready", "hook_check_drains_pending_message", "hook_check_no_messages_returns_empty"}},
        {{"idle"},
         {"full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready", "hook_idle_leaves_messages_for_poll",
          "hook_idle_sets_idle_ready"}},
        {{"session", "empty"}, {"hook_check_no_messages_returns_empty", "session_cache_populated_on_lookup"}},
        {{"no_such_case"}, {}},
        {{"Idle"}, {}},  // upper and lower case differ
        {{"--exact", "hook_check"}, {}},
        {{"--exact", "hook_idle_sets_idle_ready"}, {"hook_idle_sets_idle_ready"}},
        {{"--skip", "hook_check"},
         {"full_hook_chain_deliver_check_idle", "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
          "session_cache_populated_on_lookup"}},
        {{"idle", "--skip", "hook_idle", "--skip=full"}, {"hook_check_clears_idle_ready"}},
        {{"--exact", "--skip", "hook_idle"}, all_names()},  // with --exact a skip is a whole name too
        {{"--exact", "--skip", "hook_idle_sets_idle_ready", "hook_idle_sets_idle_ready",
          "hook_check_clears_idle_ready"},
         {"hook_check_clears_idle_ready"}},
        {{"--", "--exact"}, {}},  // after "--" everything is a filter
    };
    for (const SelectionRow& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ChildResult result = run_demo(row.args);
        // This holds for the rows that select nothing as well: an empty run counts as a success,
        // not as an error.
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(reported_cases(result.out), row.selected);
        // The number of expected names also gives the other counts, so a new row needs no figures
        // of its own.
        const std::size_t count = row.selected.size();
        // The line says "1 test" but "0 tests" and "3 tests". The newline in front makes sure that
        // the match begins a line.
        EXPECT_NE(result.out.find("\nrunning " + std::to_string(count) + (count == 1 ? " test\n" : " tests\n")),
                  std::string::npos);
        // What was not selected must be counted as filtered out: "hook_check" selects 3 of the 7
        // cases, so the summary has to say 4.
        EXPECT_EQ(summary(result.out), summary_of("ok", count, 0, all_names().size() - count));
    }
}

// The bytes the usual runner of this kind lists with in each format; JUnit
// lists as pretty does.
TEST(RunnerCli, list_prints_the_selected_names_in_the_chosen_format_and_runs_nothing) {
    // Shared by the pretty, terse and junit rows, which differ only in whether a blank line and a
    // count follow these names.
    const std::string idle_names =
        "full_hook_chain_deliver_check_idle: test\nhook_check_clears_idle_ready: test\n"
        "hook_idle_leaves_messages_for_poll: test\nhook_idle_sets_idle_ready: test\n";
    // The output goes through normalise before it is compared, which is why N stands here in place
    // of line and column numbers; moving code inside demo.cpp then leaves this text valid.
    const std::string discovered =
        R"({"type":"test","event":"discovered","name":"hook_idle_sets_idle_ready","ignore":false,)"
        R"("ignore_message":"","source_path":"tests/runner/demo.cpp","start_line":N,"start_col":N,"end_line":N,"end_col":N})"
        "\n";
    // The blank line before the count belongs to the names: with nothing selected, pretty prints
    // the count alone. Terse prints no count, so an empty selection gives no output at all, while
    // json still opens and closes the suite.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
        {{"--list", "idle"}, idle_names + "\n4 tests, 0 benchmarks\n"},
        {{"--exact", "--list", "hook_idle_sets_idle_ready"},
         "hook_idle_sets_idle_ready: test\n\n1 test, 0 benchmarks\n"},
        {{"--list", "nothing"}, "0 tests, 0 benchmarks\n"},
        {{"--list", "--format", "terse", "idle"}, idle_names},
        {{"--list", "-q", "nothing"}, ""},
        {{"--list", "--format=junit", "idle"}, idle_names + "\n4 tests, 0 benchmarks\n"},
        {{"--list", "--format", "json", "--exact", "hook_idle_sets_idle_ready"},
         "{\"type\":\"suite\",\"event\":\"discovery\"}\n" + discovered +
             R"({"type":"suite","event":"completed","tests":1,"benchmarks":0,"total":1,"ignored":0})"
             "\n"},
        {{"--list", "--format", "json", "nothing"},
         "{\"type\":\"suite\",\"event\":\"discovery\"}\n"
         R"({"type":"suite","event":"completed","tests":0,"benchmarks":0,"total":0,"ignored":0})"
         "\n"},
    };
    for (const auto& [args, expected] : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // A fresh directory for each row, so that a journal found below can only come from this
        // row's run.
        const TempDir dir;
        const ChildResult result = run_demo(args, {{"RUNNER_DEMO_JOURNAL", (dir / "journal").string()}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(normalise(result.out), expected);
        EXPECT_EQ(result.err, "");
        // The demo's journal gets a timeout line before the first case and then lines for the
        // cases, so a missing file shows that the run never got that far.
        EXPECT_FALSE(std::filesystem::exists(dir / "journal"));
    }
}

// Each discovered case names the file and line where the suite writes it, so
// that a tool can take its reader there: the line that opens the case's body.
TEST(RunnerCli, the_suites_discovery_events_point_at_each_cases_body) {
    // The suite itself is run here, not the demo, because the demo's events name demo.cpp as their
    // source.
    const ChildResult result = run_child(built::suite, {"--list", "--format", "json"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The expected position is read from the source on disk, so the test follows edits to the
    // suite, provided that the binary was built from the same text.
    const std::vector<std::string> source =
        lines_of(read_file(std::filesystem::path{HOOK_CHAIN_SOURCE_DIR} / "suite/hook_chain.cpp"));
    std::size_t discovered = 0;
    for (const std::string& line : lines_of(result.out)) {
        // A line that isn't valid JSON makes parse throw, which fails the test, so this also
        // checks that the listing consists of JSON lines only.
        const auto event = nlohmann::ordered_json::parse(line);
        // The opening and closing events of the suite have other values here, and an event without
        // the key falls back to "", so both kinds are passed over.
        if (event.value("event", "") != "discovered") continue;
        ++discovered;
        const std::string name = event.at("name");
        SCOPED_TRACE(name);
        EXPECT_EQ(event.at("source_path"), "suite/hook_chain.cpp");
        const std::size_t at = event.at("start_line");
        // Lines are counted from 1 and the vector from 0. The check has to be an ASSERT, because a
        // number outside the file would otherwise be used as an index on the next line.
        ASSERT_TRUE(at >= 1 && at <= source.size()) << at;
        // The comma after the name makes the match exact: without it, a case whose name merely
        // begins with this one would pass as well.
        EXPECT_TRUE(source[at - 1].starts_with("HOOK_CHAIN_CASE(" + name + ",")) << source[at - 1];
    }
    // Without this count, a listing with no discovered events would pass, since the loop would
    // have checked nothing. The number has to change when the suite gains or loses a case.
    EXPECT_EQ(discovered, 7u);
}

// An option that takes one value or none, given twice, is refused in the words
// of the usual runner of this kind, whatever its spelling; only --skip repeats.
TEST(RunnerCli, option_given_twice_is_refused_unless_it_repeats) {
    // The second member is the name that the error uses: the long one without dashes, even where
    // the short form was typed, as in "-q" followed by "--quiet". Both ways of giving a value,
    // with a space and with "=", count as the same option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
        {{"--exact", "--exact"}, "exact"},
        {{"--list", "a", "--list"}, "list"},
        {{"--nocapture", "--nocapture"}, "nocapture"},
        {{"-q", "--quiet"}, "quiet"},
        {{"-h", "--help"}, "help"},
        {{"--format", "json", "--format=json"}, "format"},
        {{"--test-threads=1", "--test-threads", "2"}, "test-threads"},
        {{"--timeout", "1", "--timeout", "2"}, "timeout"},  // the program's own options as well
    };
    for (const auto& [args, name] : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const TempDir dir;
        const ChildResult result = run_demo(args, {{"RUNNER_DEMO_JOURNAL", (dir / "journal").string()}});
        // The run ends with 101 both for a refused command line and for failed cases, so the error
        // text and the missing journal are what tell a refusal apart.
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: Option '" + name + "' given more than once\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "journal"));
    }
    // Both spellings of --skip are mixed here. Of the 7 cases, hook_check removes 3, hook_idle 2
    // and session 1, which leaves the single name below; had only the last skip counted, six names
    // would be listed.
    const ChildResult skips = run_demo({"--skip", "hook_check", "--skip=hook_idle", "--skip", "session", "--list"});
    EXPECT_EQ(skips.exit_code, 0);
    EXPECT_EQ(skips.out, "full_hook_chain_deliver_check_idle: test\n\n1 test, 0 benchmarks\n");
}

TEST(RunnerCli, bad_command_line_prints_one_error_line_and_runs_nothing) {
    // The error is given without its "error: " prefix and may stop early, because it is compared
    // with the start of the message; env holds additions for the rows that test the environment
    // variable.
    struct Row {
        std::vector<std::string> args;
        EnvChanges env;
        std::string expected_error;
    };
    // An argument that follows an option needing a value is taken as that value even when it
    // starts with a dash: "--test-threads -1" has to complain about the value '-1', not about an
    // unknown option. An empty value after "=" is reported differently from a missing one.
    const std::vector<Row> rows{
        {{"--bogus"}, {}, "unrecognized option '--bogus'"},
        {{"-x"}, {}, "unrecognized option '-x'"},
        {{"--test-threads"}, {}, "option '--test-threads' requires a value"},
        {{"--test-threads", "0"}, {}, "invalid value '0' for --test-threads"},
        {{"--test-threads=two"}, {}, "invalid value 'two' for --test-threads"},
        {{"--test-threads", "-1"}, {}, "invalid value '-1' for --test-threads"},
        {{"--test-threads", "99999999999999999999999"}, {}, "invalid value '99999999999999999999999'"},
        {{"--format", "xml"}, {}, "invalid value 'xml' for --format"},
        {{"--format="}, {}, "invalid value '' for --format"},
        {{"--format", "a\nb"}, {}, "invalid value 'a\\nb' for --format"},  // still one line
        {{"--color", "sometimes"}, {}, "invalid value 'sometimes' for --color"},
        {{"--timeout", "0"}, {}, "invalid value '0' for --timeout"},
        {{"--timeout", "-3"}, {}, "invalid value '-3' for --timeout"},
        {{"--timeout=inf"}, {}, "invalid value 'inf' for --timeout"},
        {{"--timeout", "1e400"}, {}, "invalid value '1e400' for --timeout"},
        // Read digit by digit: the shapes a number parser would have refused.
        {{"--timeout", "."}, {}, "invalid value '.' for --timeout"},
        {{"--timeout", "1.2.3"}, {}, "invalid value '1.2.3' for --timeout"},
        {{"--timeout", "0.000"}, {}, "invalid value '0.000' for --timeout"},
        {{"--timeout", "31536000.001"}, {}, "invalid value '31536000.001' for --timeout"},
        {{"--timeout", "000000000031536001"}, {}, "invalid value '000000000031536001' for --timeout"},
        // Finer than the millisecond the limit is kept to: it could be neither
        // enforced nor shown as given.
        {{"--timeout", "0.0000001"},
         {},
         "invalid value '0.0000001' for --timeout (limits are kept to the millisecond: give at most three decimals)"},
        {{"--timeout=1.0005"}, {}, "invalid value '1.0005' for --timeout"},
        // Both name the format, as two --format would.
        {{"-q", "--format", "json"},
         {},
         "options '-q' (--quiet) and '--format' cannot be used together: -q is --format terse"},
        {{"--format=terse", "--quiet"}, {}, "options '-q' (--quiet) and '--format' cannot be used together"},
        {{"--timeout"}, {}, "option '--timeout' requires a value"},
        {{"--skip"}, {}, "option '--skip' requires a value"},
        {{"--exact=yes"}, {}, "option '--exact' takes no value"},
        {{"--logfile="}, {}, "option '--logfile' requires a path"},
        {{"--keep-failed="}, {}, "option '--keep-failed' requires a directory"},
        {{"--keep-failed"}, {}, "option '--keep-failed' requires a value"},
        {{}, {{"HOOK_CHAIN_TEST_THREADS", "abc"}}, "invalid value 'abc' in HOOK_CHAIN_TEST_THREADS"},
        {{}, {{"HOOK_CHAIN_TEST_THREADS", "0"}}, "invalid value '0' in HOOK_CHAIN_TEST_THREADS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const TempDir dir;
        // The rows are const, so the journal variable is added to a copy.
        EnvChanges env = row.env;
        env.emplace_back("RUNNER_DEMO_JOURNAL", (dir / "journal").string());
        const ChildResult result = run_demo(row.args, env);
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_EQ(result.out, "");
        // The message is streamed into the failure text because a mere starts_with result would
        // not show what was printed instead.
        EXPECT_TRUE(result.err.starts_with("error: " + row.expected_error)) << result.err;
        // One newline in total, together with the check that it comes last, means exactly one
        // line. This is what the row with a line break inside its value depends on: the break must
        // be shown as a backslash and an n.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n"));
        EXPECT_FALSE(std::filesystem::exists(dir / "journal"));
    }
}

// The variable is not even validated once the option gives a count; if it were, "bad" would end
// this run with 101.
TEST(RunnerCli, test_threads_option_wins_over_a_bad_environment_value) {
    const ChildResult result = run_demo({"--test-threads", "2", "hook_idle"}, {{"HOOK_CHAIN_TEST_THREADS", "bad"}});
    EXPECT_EQ(result.exit_code, 0);
    // The filter "hook_idle" matches 2 of the 7 cases, which leaves 5 filtered out.
    EXPECT_EQ(summary(result.out), summary_of("ok", 2, 0, 5));
}

// The build lists the cases after linking: a stale variable in the builder's
// environment must not break the build, yet must still stop a real run.
TEST(RunnerCli, list_and_help_need_no_thread_count_from_a_bad_environment_value) {
    // The first element spells out its type so that the element type of the list can be deduced;
    // the braces after it are then converted to the same type.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--list"}, {"--help"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ChildResult result = run_demo(args, {{"HOOK_CHAIN_TEST_THREADS", "abc"}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        // An exit code of 0 alone would also fit a program that silently did nothing.
        EXPECT_NE(result.out, "");
    }
    // The same value of the variable with a command line that does run a case: here the thread
    // count is needed, so the run must be refused.
    const ChildResult run = run_demo({"--exact", "hook_idle_sets_idle_ready"}, {{"HOOK_CHAIN_TEST_THREADS", "abc"}});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_TRUE(run.err.starts_with("error: invalid value 'abc' in HOOK_CHAIN_TEST_THREADS")) << run.err;
}

TEST(RunnerCli, failing_case_fails_alone_and_its_message_and_output_appear_under_its_name) {
    // The variable has the form case=kind. This file uses the kinds check, throw and flood, which
    // choose the way in which the named case fails.
    const ChildResult result = run_demo({}, {{"RUNNER_DEMO_FAIL", "hook_idle_sets_idle_ready=check"}});
    EXPECT_EQ(result.exit_code, 101);
    // The failure must be reported by a normal exit: a run ended by a signal would have a non-zero
    // number here and an exit code of -1.
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(reported_cases(result.out), all_names());
    // The trailing newline in the searched text pins the whole line, so an outcome with anything
    // after it would not match.
    for (const std::string& name : all_names()) {
        const std::string outcome = name == "hook_idle_sets_idle_ready" ? "FAILED" : "ok";
        EXPECT_NE(result.out.find("test " + name + " ... " + outcome + "\n"), std::string::npos) << name;
    }
    EXPECT_EQ(summary(result.out), summary_of("FAILED", 6, 1, 0));

    // The failure text first, then everything the case printed, from all three streams.
    const std::string block =
        "\n---- hook_idle_sets_idle_ready stdout ----\n"
        "case 'hook_idle_sets_idle_ready' failed at tests/runner/demo.cpp:LINE:COLUMN:\n"
        "hook-check should always exit 0\n"
        "  actual: 57\n"
        "expected: 0\n"
        "hook_idle_sets_idle_ready says hello on stdout\n"
        "hook_idle_sets_idle_ready says hello on stderr\n"
        "hook_idle_sets_idle_ready says hello on stdlog\n"
        "\n\nfailures:\n    hook_idle_sets_idle_ready\n\ntest result: ";
    // The block is searched as one piece from the blank line before its heading up to the summary,
    // which fixes the order of its parts and shows that no other case has a section between them.
    EXPECT_NE(normalise(result.out).find(block), std::string::npos) << result.out;

    // What passing cases printed is shown nowhere.
    EXPECT_EQ(result.out.find("hook_check_clears_idle_ready says hello"), std::string::npos);
    // The failing case wrote to stderr and stdlog too, and with capturing on that text belongs in
    // the report, so nothing may leak to the runner's own standard error.
    EXPECT_EQ(result.err, "");
}

// One worker is requested because the checks compare positions: with several, output of one case
// could mix with the report lines of another.
TEST(RunnerCli, nocapture_lets_case_output_through_and_still_shows_the_failure) {
    const ChildResult result =
        run_demo({"--nocapture", "--test-threads", "1"}, {{"RUNNER_DEMO_FAIL", "hook_idle_sets_idle_ready=check"}});
    EXPECT_EQ(result.exit_code, 101);
    for (const std::string& name : all_names()) {
        // Straight through means in step with the report: printed before the case's own report line.
        const auto printed = result.out.find(name + " says hello on stdout\n");
        // Checked before the comparison of positions, since npos is the largest value and would
        // make the next failure hard to read.
        EXPECT_NE(printed, std::string::npos) << name;
        EXPECT_LT(printed, result.out.find("test " + name + " ... ")) << name;
        // Text written to stdlog ends up on standard error. That is a separate pipe from standard
        // output, so only its presence can be checked, not its place relative to the report.
        EXPECT_NE(result.err.find(name + " says hello on stderr\n"), std::string::npos) << name;
        EXPECT_NE(result.err.find(name + " says hello on stdlog\n"), std::string::npos) << name;
    }
    // The message follows the heading directly. Only the start of the section is compared, as the
    // case's own output has already gone past.
    EXPECT_NE(result.out.find("---- hook_idle_sets_idle_ready stdout ----\n"
                              "case 'hook_idle_sets_idle_ready' failed at "),
              std::string::npos);
}

TEST(RunnerCli, one_worker_starts_cases_in_table_order_each_after_the_previous_ended) {
    // Three ways to ask for one worker. The middle row also sets the variable to 4, so it passes
    // only if the option wins over the environment.
    const std::vector<std::pair<std::vector<std::string>, EnvChanges>> rows{
        {{"--test-threads", "1"}, {}},
        {{"--test-threads=1"}, {{"HOOK_CHAIN_TEST_THREADS", "4"}}},
        {{}, {{"HOOK_CHAIN_TEST_THREADS", "1"}}},
    };
    // The journal opens with the time limit, handed over before the first case, and has "none"
    // when no limit was given.
    std::vector<std::string> expected{"timeout none"};
    for (const std::string& name : all_names()) {
        // Each case runs on a thread named after it, cut to the kernel's 15 bytes.
        expected.push_back("start " + name + " " + name.substr(0, 15));
        expected.push_back("end " + name);
    }
    for (const auto& [args, env] : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const TempDir dir;
        EnvChanges with_journal = env;
        with_journal.emplace_back("RUNNER_DEMO_JOURNAL", (dir / "journal").string());
        const ChildResult result = run_demo(args, with_journal);
        EXPECT_EQ(result.exit_code, 0);
        // The journal is compared as a whole. Each end line has to follow its own start line
        // directly, so two overlapping cases would break the match just as a wrong order would.
        EXPECT_EQ(lines_of(read_file(dir / "journal")), expected);
    }
}

TEST(RunnerCli, every_case_runs_on_a_thread_named_after_it_with_several_workers) {
    const TempDir dir;
    const ChildResult result = run_demo({"--test-threads", "4"}, {{"RUNNER_DEMO_JOURNAL", (dir / "journal").string()}});
    EXPECT_EQ(result.exit_code, 0);
    // Four workers may start cases in any order, so the lines are collected in a set and compared
    // without regard to order; the timeout and end lines are left out.
    std::set<std::string> starts;
    for (const std::string& line : lines_of(read_file(dir / "journal")))
        if (line.starts_with("start ")) starts.insert(line);
    std::set<std::string> expected;
    // For hook_check_clears_idle_ready the thread name is its first 15 characters,
    // hook_check_clea.
    for (const std::string& name : all_names()) expected.insert("start " + name + " " + name.substr(0, 15));
    EXPECT_EQ(starts, expected);
}

TEST(RunnerCli, child_timeout_is_handed_to_the_program_before_any_case_starts) {
    // The option is given in seconds and arrives in milliseconds: 1.5 becomes 1500, and 0.001
    // becomes 1, the smallest limit that can be kept.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
        {{}, "timeout none"},
        {{"--timeout", "1.5"}, "timeout 1500"},
        {{"--timeout=2"}, "timeout 2000"},
        {{"--timeout", "0.001"}, "timeout 1"},
    };
    for (const auto& [args, expected] : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const TempDir dir;
        const ChildResult result = run_demo(args, {{"RUNNER_DEMO_JOURNAL", (dir / "journal").string()}});
        EXPECT_EQ(result.exit_code, 0);
        const auto journal = lines_of(read_file(dir / "journal"));
        // Has to stop the test when the journal is empty, because calling front on an empty vector
        // is undefined behaviour.
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.front(), expected);
        // The limit is handed over once for the whole run, not once per case or per worker.
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                                [](const std::string& line) { return line.starts_with("timeout"); }),
                  1);
    }
}

TEST(RunnerCli, help_documents_every_option_and_runs_nothing) {
    // The last row puts a filter before --help: help still wins, and the case that the filter
    // would have chosen does not run.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"idle", "--help"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const TempDir dir;
        const ChildResult result = run_demo(args, {{"RUNNER_DEMO_JOURNAL", (dir / "journal").string()}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.out.starts_with("Usage: "));
        // A new option or environment variable has to be added to this list by hand for its
        // mention in the help text to be checked.
        for (const char* documented :
             {"--exact", "--skip", "--list", "--test-threads", "--nocapture", "--format", "-q", "--quiet", "--color",
              "--logfile", "--timeout", "--keep-failed", "-h", "--help", "HOOK_CHAIN_TEST_THREADS", "NO_COLOR"}) {
            EXPECT_NE(result.out.find(documented), std::string::npos) << documented;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "journal"));
    }
}

TEST(RunnerCli, report_that_cannot_be_written_ends_the_run_with_an_error_not_a_signal) {
    struct Row {
        std::vector<std::string> args;
        Stdout mode;
        std::string expected_error;
    };
    // The closed descriptor makes a write fail with EBADF and the broken pipe with EPIPE, while
    // the device /dev/full opens normally and then refuses each write with ENOSPC. That covers
    // failures both at the opening and at the writing of a log file.
    const std::vector<Row> rows{
        {{}, Stdout::closed, "error: cannot write report: Bad file descriptor\n"},
        {{}, Stdout::broken_pipe, "error: cannot write report: Broken pipe\n"},
        // junit writes only at the end, after every case ran
        {{"--format", "junit"}, Stdout::broken_pipe, "error: cannot write report: Broken pipe\n"},
        {{"--format=json"}, Stdout::broken_pipe, "error: cannot write report: Broken pipe\n"},
        {{"--list"}, Stdout::broken_pipe, "error: cannot write list: Broken pipe\n"},
        {{"--help"}, Stdout::closed, "error: cannot write help: Bad file descriptor\n"},
        {{"--logfile", "/dev/full"}, Stdout::pipe, "error: cannot write log file /dev/full: No space left on device\n"},
        {{"--logfile", "/nonexistent-runner-dir/run.log"},
         Stdout::pipe,
         "error: cannot open log file /nonexistent-runner-dir/run.log: No such file or directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ChildResult result = run_demo(row.args, {}, row.mode);
        // run_child starts the child with SIGPIPE at its default, which would kill it at the first
        // write to the broken pipe. A zero here shows that the runner dealt with the signal itself
        // and reached its own error message.
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_code, 101);
        // The whole of standard error is compared, so the message must appear once, with no second
        // complaint after it.
        EXPECT_EQ(result.err, row.expected_error);
    }
}

// A named pipe as the log file: without a reader the run is refused at once
// instead of waiting at the open for ever; with one, it gets the report.
TEST(RunnerCli, logfile_that_is_a_named_pipe_is_refused_without_a_reader_and_written_with_one) {
    const TempDir dir;
    const std::filesystem::path fifo = dir / "log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Uses the driver's run_child, not the one from runner_test, for the sake of its time limit: a
    // run stuck at opening the pipe is meant to end as a test failure. The three variables are
    // removed so that the tester's own environment can't change the outcome.
    const auto run = [&] {
        return support::run_child({.program = demo_path,
                                   .args = {"--logfile", fifo.string(), "hook_idle_sets_idle_ready"},
                                   .env = {{"RUNNER_DEMO_FAIL", std::nullopt},
                                           {"RUNNER_DEMO_JOURNAL", std::nullopt},
                                           {"HOOK_CHAIN_TEST_THREADS", std::nullopt}},
                                   .time_limit = std::chrono::seconds{30}});
    };

    // Declared outside the macro because ASSERT_NO_THROW puts its statement in a block of its own,
    // where a variable would end too soon.
    driver::RunRecord refused;
    ASSERT_NO_THROW(refused = run()) << "the run waited for a reader of " << fifo;
    EXPECT_EQ(refused.exit_code, 101);
    // Nothing may reach standard output either: the log file is opened before the report begins.
    EXPECT_EQ(refused.stdout_bytes, "");
    EXPECT_EQ(refused.stderr_bytes,
              "error: cannot open log file " + fifo.string() + ": it is a named pipe that nothing reads\n");

    // O_NONBLOCK lets the open succeed while there is no writer yet; without it this call would
    // wait for one that only starts below. O_CLOEXEC keeps the descriptor out of the demo, so the
    // test remains the only reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    driver::RunRecord written;
    // Nobody reads while the demo runs, so its report has to fit in the pipe's buffer. One case
    // that passes prints little enough for that.
    ASSERT_NO_THROW(written = run());
    EXPECT_EQ(written.exit_code, 0) << written.stderr_bytes;
    std::string logged(65536, '\0');
    // One read is enough, as the run has ended and its whole report is waiting in the pipe. The
    // bytes outlive the writer because the reading end stayed open throughout.
    const ssize_t n = ::read(reader, logged.data(), logged.size());
    ::close(reader);
    // A failed read returns -1, which would become a huge size when converted; it is taken as 0,
    // and the comparison below then fails on an empty string.
    logged.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    EXPECT_EQ(logged, written.stdout_bytes);
    EXPECT_NE(logged.find("test hook_idle_sets_idle_ready ... ok"), std::string::npos) << logged;
}

TEST(RunnerCli, non_blocking_standard_output_gets_the_whole_report) {
    std::string flood;
    // Each line is a number padded with zeros to 15 digits plus a newline, 16 bytes in all, so
    // 65536 lines make 1 MiB. As the lines all differ, a lost, repeated or swapped piece would
    // break the match.
    for (int line = 0; line < 65536; ++line) flood += fmt::format("{:015}\n", line);
    // Captured, the 1 MiB reaches the report sized for a person (the whole in
    // JSON); with --nocapture it is forwarded as printed.
    for (const bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "captured" : "--nocapture");
        // Shared by both formats: the --format option is appended for one run and popped right
        // after it, since a second one would be refused as given twice.
        std::vector<std::string> args{"--test-threads", "1", "hook_idle_sets_idle_ready"};
        if (!capture) args.emplace_back("--nocapture");
        for (const char* format : {"pretty", "json"}) {
            SCOPED_TRACE(format);
            args.emplace_back(std::string{"--format="} + format);
            const ChildResult result =
                run_demo(args, {{"RUNNER_DEMO_FAIL", "hook_idle_sets_idle_ready=flood"}}, Stdout::nonblocking);
            args.pop_back();
            EXPECT_EQ(result.exit_code, 101);
            // With capturing on, what the case wrote to standard error is part of the report.
            // Without it the two lines pass straight through, and nothing about EAGAIN may be
            // added to them.
            EXPECT_EQ(result.err, capture ? ""
                                          : "hook_idle_sets_idle_ready says hello on stderr\n"
                                            "hook_idle_sets_idle_ready says hello on stdlog\n");
            if (std::string_view{format} == "pretty") {
                // Forwarded as printed, or in the failure sized for a person.
                if (capture)
                    EXPECT_NE(result.out.find("[hook_chain left out 1045424 bytes (65339 line ends) of what the case "
                                              "printed here; --logfile FILE keeps the whole report]\n"),
                              std::string::npos)
                        << result.out.substr(0, 4000);
                else
                    EXPECT_NE(result.out.find(flood), std::string::npos) << "the flood is not whole in the report";
                EXPECT_NE(result.out.find("\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; "
                                          "6 filtered out; finished in "),
                          std::string::npos);
                // The report ends with the seconds of the summary and a blank line. Output cut
                // short when the pipe was full would lack this ending.
                EXPECT_TRUE(result.out.ends_with("s\n\n"));
            } else {
                // Every line a whole event; the last one the summary.
                const std::vector<std::string> lines = lines_of(result.out);
                // Guards the call to back further down, which needs at least one line.
                ASSERT_FALSE(lines.empty());
                std::size_t events = 0;
                for (const std::string& line : lines)
                    if (line.starts_with("{") && line.ends_with("}")) ++events;
                // Without capturing, 65537 lines are not events: one greeting on standard output
                // and the 65536 lines of digits. An event torn apart by a partial write would lack
                // one of its braces and lower the count.
                EXPECT_EQ(events, lines.size() - (capture ? 0 : 1 + 65536));  // hello and the flood
                EXPECT_NE(lines.back().find("\"failed\":1"), std::string::npos) << lines.back();
                if (!capture) {
                    // The flood must also be in one piece, with no event written into the middle
                    // of it.
                    EXPECT_NE(result.out.find(flood), std::string::npos);
                }
            }
        }
    }
}

TEST(RunnerCli, logfile_receives_the_same_report_as_standard_output) {
    // Both formats are compared byte for byte, times included, so the two copies must come from
    // the same text and not be made separately. Standard output is a pipe here, so colour can't
    // make them differ.
    for (const char* format : {"pretty", "json"}) {
        SCOPED_TRACE(format);
        const TempDir dir;
        const ChildResult result = run_demo({"--format", format, "--logfile", (dir / "run.log").string()},
                                            {{"RUNNER_DEMO_FAIL", "hook_check_clears_idle_ready=throw"}});
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_FALSE(result.out.empty());
        EXPECT_EQ(read_file(dir / "run.log"), result.out);
    }
}

TEST(RunnerCli, only_ok_and_failed_are_coloured_and_only_when_asked_or_on_a_terminal) {
    // These are the terminal sequences for green (32) and red (31) text, each followed by the
    // reset (0), so the colour ends with the word.
    const std::string green_ok = "\x1b[32mok\x1b[0m";
    const std::string red_failed = "\x1b[31mFAILED\x1b[0m";
    const EnvChanges one_fails{{"RUNNER_DEMO_FAIL", "hook_idle_sets_idle_ready=check"}};

    const ChildResult always = run_demo({"--color", "always"}, one_fails);
    EXPECT_NE(always.out.find("test hook_check_clears_idle_ready ... " + green_ok + "\n"), std::string::npos);
    EXPECT_NE(always.out.find("test hook_idle_sets_idle_ready ... " + red_failed + "\n"), std::string::npos);
    EXPECT_NE(always.out.find("\ntest result: " + red_failed + ". 6 passed"), std::string::npos);
    // A coloured word holds two escape characters, one to start and one to reset. Seven case lines
    // and the summary make eight words and so 16 escapes; any further colour, such as in the list
    // of failures, would raise the number.
    EXPECT_EQ(std::count(always.out.begin(), always.out.end(), '\x1b'), 2 * (7 + 1));

    // Terse prints a dot for each case that passed, here three. The expected text has no escapes
    // between them, so the dots have to stay plain while the summary is coloured.
    const ChildResult terse = run_demo({"-q", "--color=always", "hook_check"});
    EXPECT_NE(terse.out.find("\n...\ntest result: " + green_ok + ". 3 passed"), std::string::npos) << terse.out;

    // Standard output is a pipe here, so auto means no colour.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--color", "never"}, {"--color", "auto"}, {}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ChildResult plain = run_demo(args, one_fails);
        EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    }

    // The log file is read later, anywhere: plain text whatever the report gets.
    const TempDir dir;
    // Both outputs come from a single run, which shows that colour is decided for each destination
    // and not once for the run.
    const ChildResult logged = run_demo({"--color", "always", "--logfile", (dir / "run.log").string()}, one_fails);
    EXPECT_NE(logged.out.find(red_failed), std::string::npos);
    const std::string log = read_file(dir / "run.log");
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_NE(log.find("test hook_idle_sets_idle_ready ... FAILED\n"), std::string::npos) << log;
}

// On a terminal (script(1) gives the demo one), auto colours unless NO_COLOR
// holds something or TERM says the terminal is dumb; the log file never.
TEST(RunnerCli, auto_colour_on_a_terminal_yields_to_a_non_empty_no_color_and_a_dumb_terminal) {
    const std::filesystem::path script = "/usr/bin/script";
    if (!std::filesystem::exists(script)) GTEST_SKIP() << script << " is not installed (Debian: bsdutils)";
    struct Row {
        EnvChanges env;
        bool colour;
    };
    // An empty NO_COLOR counts the same as one that is not set, as the first two rows show. TERM
    // is given in each row, so the result doesn't depend on the terminal from which the tests are
    // started.
    const std::vector<Row> rows{
        {{{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}}, true},
        {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true},
        {{{"NO_COLOR", "1"}, {"TERM", "xterm"}}, false},
        {{{"NO_COLOR", std::nullopt}, {"TERM", "dumb"}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.env));
        const TempDir dir;
        const std::string log = (dir / "run.log").string();
        EnvChanges env = row.env;
        // This run starts script and not the demo itself, and the demo inherits its environment
        // through it, so variables that could change the run are removed here.
        env.emplace_back("RUNNER_DEMO_FAIL", std::nullopt);
        env.emplace_back("HOOK_CHAIN_TEST_THREADS", std::nullopt);
        // With -e script returns the exit code of the command, which the next check needs, and -q
        // drops its own messages. The command is a single string read by a shell, hence the quotes
        // around the log path, and /dev/null takes the recording.
        const ChildResult result =
            run_child(script, {"-qec", demo_path + " --logfile '" + log + "' hook_idle_sets", "/dev/null"}, env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The search stops before the outcome, because that word may be coloured and a terminal
        // turns the newline after it into a carriage return and a newline.
        EXPECT_NE(result.out.find("test hook_idle_sets_idle_ready ... "), std::string::npos) << result.out;
        // Compares two truth values, so it fails both when colour is missing and when it appears
        // although the row rules it out.
        EXPECT_EQ(result.out.find("\x1b[32mok\x1b[0m") != std::string::npos, row.colour) << result.out;
        EXPECT_EQ(read_file(log).find('\x1b'), std::string::npos);
    }
}

}  // namespace
