// The runner's parts in-process: checks, options, selection order, the
// console formats' edges, the scheduler's events and stop, and the thread-name
// cut.

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/options.hpp"
#include "runner/report/reporter.hpp"
#include "runner/schedule.hpp"
#include "runner/select.hpp"

#include "located/located.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each row takes __LINE__ on the same source line as its check, and that number is compared with
// the failure's position. Wrapping a row so that the macro moves to another line than its __LINE__
// breaks the test.
TEST(Check, failures_carry_the_message_shapes_and_the_position_of_the_check) {
    struct Row {
        std::uint_least32_t line;
        std::function<void()> check;
        std::string message;
    };
    // A variable rather than a literal, so the CHECK_EQ row can show both forms: the first message
    // line quotes the source text of the operands (text == "other"), and the lines below give
    // their values, strings in quotes.
    const std::string text = "hook output";
    const std::vector<Row> rows{
        {__LINE__, [] { CHECK(1 + 1 == 3); }, "assertion failed: 1 + 1 == 3"},
        {__LINE__, [] { CHECK_MSG(false, "stdout should be empty"); }, "stdout should be empty"},
        {__LINE__, [&] { CHECK_MSG(text.empty(), "stdout should be empty, got: " + text); },
         "stdout should be empty, got: hook output"},
        {__LINE__, [] { CHECK_EQ(57, 0); }, "assertion failed: 57 == 0\n  actual: 57\nexpected: 0"},
        {__LINE__, [] { CHECK_EQ_MSG(57, 0, "hook-check should always exit 0"); },
         "hook-check should always exit 0\n  actual: 57\nexpected: 0"},
        {__LINE__, [&] { CHECK_EQ(text, "other"); },
         "assertion failed: text == \"other\"\n  actual: \"hook output\"\nexpected: \"other\""},
        {__LINE__, [] { CHECK_EQ(true, false); }, "assertion failed: true == false\n  actual: true\nexpected: false"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        try {
            row.check();
            // Reached only when the check did not throw; without it, a macro that never fails
            // would pass every row.
            ADD_FAILURE() << "the check passed";
        } catch (const runner::Failure& failure) {
            EXPECT_EQ(failure.message(), row.message);
            // what() carries the message alone; the position is available only through where().
            EXPECT_STREQ(failure.what(), row.message.c_str());
            EXPECT_EQ(failure.where().line(), row.line);
            // The build maps the source directory away, so positions read as repository paths.
            EXPECT_STREQ(failure.where().file_name(), "tests/runner/unit_test.cpp");
        }
    }
}

// Each check expects the number of calls made so far, so an operand evaluated twice upsets a later
// comparison. If CHECK evaluated its operand again after the test, the counter would stand at 2
// and CHECK_MSG would see 3 instead of 2.
TEST(Check, passing_checks_evaluate_each_operand_once_and_do_not_throw) {
    int evaluated = 0;
    const auto count = [&] { return ++evaluated; };
    CHECK(count() == 1);
    CHECK_MSG(count() == 2, "second");
    CHECK_EQ(count(), 3);
    CHECK_EQ_MSG(count(), 4, "fourth");
    // Catches a second evaluation in the last check, which no later check would notice.
    EXPECT_EQ(evaluated, 4);
}

// Options as one line, so a table row states everything a parse produced.
std::string describe(const runner::Options& o, std::optional<std::chrono::milliseconds> timeout) {
    // The lookup below uses at(), which throws for a mode missing here, so a new ColorMode needs
    // an entry.
    static const std::map<runner::ColorMode, const char*> colors{{runner::ColorMode::auto_detect, "auto"},
                                                                 {runner::ColorMode::always, "always"},
                                                                 {runner::ColorMode::never, "never"}};
    // Flags appear only when they differ from the default, which for capture means printing
    // nocapture when it is false. An absent logfile or timeout shows as "-".
    return fmt::format("filters=[{}] skips=[{}]{}{}{}{} threads={} format={} color={} logfile={} timeout={}",
                       fmt::join(o.filters, ","), fmt::join(o.skips, ","), o.exact ? " exact" : "",
                       o.list ? " list" : "", o.help ? " help" : "", o.capture ? "" : " nocapture", o.test_threads,
                       o.format, colors.at(o.color), o.logfile.value_or("-"),
                       timeout ? std::to_string(timeout->count()) + "ms" : "-");
}

// The thread count comes from --test-threads first, then the environment, then the processor
// count. With "3" in the environment and 4 processors the result is 3, and adding --test-threads 2
// makes it 2; "junk" in the environment does no harm when the option is given.
TEST(Options, parse_values_in_both_spellings_with_environment_and_processor_defaults) {
    struct Row {
        std::vector<std::string_view> args;
        std::optional<std::string> env_threads;
        // May be 0, as std::thread::hardware_concurrency returns when it cannot tell; the second
        // row expects one thread then.
        unsigned processors;
        std::string expected;
    };
    // Fits only the rows that pass 4 processors and leave these values alone; the other rows spell
    // out the whole tail.
    const std::string defaults = " threads=4 format=pretty color=auto logfile=- timeout=-";
    const std::vector<Row> rows{
        {{}, {}, 4, "filters=[] skips=[]" + defaults},
        {{}, {}, 0, "filters=[] skips=[] threads=1 format=pretty color=auto logfile=- timeout=-"},
        {{}, "3", 4, "filters=[] skips=[] threads=3 format=pretty color=auto logfile=- timeout=-"},
        {{"--test-threads", "2"}, "3", 4, "filters=[] skips=[] threads=2 format=pretty color=auto logfile=- timeout=-"},
        {{"--test-threads=6"}, "junk", 4, "filters=[] skips=[] threads=6 format=pretty color=auto logfile=- timeout=-"},
        {{"b", "--exact", "a", "--skip", "x", "--skip=y", "--list", "--nocapture"},
         {},
         4,
         "filters=[b,a] skips=[x,y] exact list nocapture" + defaults},
        {{"-q"}, {}, 4, "filters=[] skips=[] threads=4 format=terse color=auto logfile=- timeout=-"},
        {{"--format", "json"}, {}, 4, "filters=[] skips=[] threads=4 format=json color=auto logfile=- timeout=-"},
        {{"--format=junit", "--color", "never", "--logfile", "r.log"},
         {},
         4,
         "filters=[] skips=[] threads=4 format=junit color=never logfile=r.log timeout=-"},
        {{"--color=always", "--timeout", "2.5"},
         {},
         4,
         "filters=[] skips=[] threads=4 format=pretty color=always logfile=- timeout=2500ms"},
        {{"--timeout=0.001"}, {}, 4, "filters=[] skips=[] threads=4 format=pretty color=auto logfile=- timeout=1ms"},
        {{"--timeout=000031536000"},
         {},
         4,
         "filters=[] skips=[] threads=4 format=pretty color=auto logfile=- timeout=31536000000ms"},
        {{"--timeout=.5"}, {}, 4, "filters=[] skips=[] threads=4 format=pretty color=auto logfile=- timeout=500ms"},
        {{"--timeout=4.35000"},
         {},
         4,
         "filters=[] skips=[] threads=4 format=pretty color=auto logfile=- timeout=4350ms"},
        {{"-h", "--", "-q", "--help"}, {}, 4, "filters=[-q,--help] skips=[] help" + defaults},
        {{"--skip", "--list"}, {}, 4, "filters=[] skips=[--list]" + defaults},  // a value may look like an option
        {{"-"}, {}, 4, "filters=[-] skips=[]" + defaults},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        // Answers for one variable name only, so a parser that asked for the thread count under
        // another name would fail the row that expects 3.
        const auto env = [&](const char* name) -> std::optional<std::string> {
            return std::string_view{name} == "HOOK_CHAIN_TEST_THREADS" ? row.env_threads : std::nullopt;
        };
        // --timeout as the suite declares it.
        std::optional<std::chrono::milliseconds> timeout;
        // The callback writes to this row's own timeout, so a value from one row cannot show up in
        // the next. The rows cover fractions and padding: "2.5" becomes 2500 ms, ".5" becomes 500
        // ms and "000031536000" keeps its value despite the leading zeros.
        const std::vector<runner::OptionDef> extra{{{"--timeout"}, "SECS", "", false, [&](std::string_view value) {
                                                        timeout = runner::seconds_value("--timeout", value);
                                                    }}};
        const runner::Options options = runner::parse_options(row.args, env, row.processors, extra);
        EXPECT_EQ(describe(options, timeout), row.expected);
    }
}

TEST(Report, every_format_named_by_the_registry_is_accepted_and_no_other) {
    std::vector<std::string_view> names;
    for (const runner::report::Format& format : runner::report::formats()) {
        names.push_back(format.name);
        const std::vector<std::string_view> args{"--format", format.name};
        EXPECT_EQ(runner::parse_options(
                      args, [](const char*) { return std::nullopt; }, 1)
                      .format,
                  format.name);
    }
    // The loop takes its names from the registry and would accept any set; this line pins the set
    // and its order, so adding a format means changing it too.
    EXPECT_EQ(names, (std::vector<std::string_view>{"pretty", "terse", "json", "junit"}));
    // make_reporter needs some Output to refer to; what is written to it does not matter here.
    class Nowhere final : public runner::report::Output {
        void write(std::string_view) override {}
    } out;
    EXPECT_THROW(runner::report::make_reporter("xml", {out, false, "suite"}), std::invalid_argument);
}

TEST(Select, cases_come_out_in_name_order_whatever_the_table_order) {
    const auto nothing = [] {};
    const std::vector<runner::Case> table{
        {"b_case", nothing}, {"a_case", nothing}, {"c_case", nothing}, {"B_upper", nothing}};
    runner::Options options;
    // Removes c_case alone, which is the one case counted in filtered_out below.
    options.skips = {"c_"};
    const runner::Selection selection = runner::select_cases(table, options);
    std::vector<std::string_view> names;
    names.reserve(selection.cases.size());
    for (const runner::Case& selected : selection.cases) names.push_back(selected.name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"B_upper", "a_case", "b_case"}));  // byte order
    EXPECT_EQ(selection.filtered_out, 1u);
}

// Joins all chunks into one string, so the tests compare the text and do not depend on how a
// reporter splits its writes.
class StringOutput final : public runner::report::Output {
public:
    void write(std::string_view chunk) override { text.append(chunk); }
    std::string text;
};

using runner::report::Ending;

runner::report::CaseEnd ended(std::string_view name, Ending ending) { return {name, ending, 1ms, "", ""}; }

TEST(Report, terse_wraps_at_88_characters_with_a_running_count_and_names_each_failure_on_a_line_of_its_own) {
    StringOutput out;
    const auto terse = runner::report::make_terse({out, false, "suite"});
    terse->run_started(93);
    for (int i = 0; i < 93; ++i)
        terse->case_ended(ended(i == 88   ? "after_a_full_line"
                                : i == 90 ? "mid_line"
                                          : "case",
                                i == 88 || i == 90 ? Ending::failed : Ending::passed));
    EXPECT_EQ(out.text, "\nrunning 93 tests\n" + std::string(88, '.') +
                            " 88/93\n"
                            "after_a_full_line --- FAILED\n"
                            ". 90/93\n"
                            "mid_line --- FAILED\n"
                            "..");
}

TEST(Report, console_formats_show_cut_short_cases_apart_from_failures_and_notes_whatever_the_ending) {
    for (const bool terse : {false, true}) {
        SCOPED_TRACE(terse ? "terse" : "pretty");
        StringOutput out;
        const auto report = (terse ? runner::report::make_terse : runner::report::make_pretty)({out, false, "suite"});
        report->run_started(4);
        const std::vector<std::string> notes{"tove hook-idle took 2.5 s"};
        runner::report::CaseEnd slow = ended("slow_ok", Ending::passed);
        slow.notes = notes;
        report->case_ended(slow);
        runner::report::CaseEnd failed = ended("failed_case", Ending::failed);
        failed.output = "case 'failed_case' failed:\nbroken\n";
        report->case_ended(failed);
        runner::report::CaseEnd cut = ended("cut_case", Ending::interrupted);
        cut.output = "tove hook-check was killed by signal 9\n";
        report->case_ended(cut);
        report->run_ended({.passed = 1,
                           .failed = 1,
                           .filtered_out = 2,
                           .elapsed = 1s,
                           .interrupted_by = "SIGINT",
                           .interrupted = 1,
                           .not_run = 1});
        const std::string footer =
            "\nfailures:\n\n---- failed_case stdout ----\ncase 'failed_case' failed:\nbroken\n\n"
            "\nfailures:\n    failed_case\n"
            "\ncut short by SIGINT, not judged:\n\n"
            "---- cut_case output so far ----\ntove hook-check was killed by signal 9\n\n"
            "\ncut short by SIGINT, not judged:\n    cut_case\n"
            "\nnotes:\n    slow_ok: tove hook-idle took 2.5 s\n"
            "\ntest result: interrupted by SIGINT. 1 passed; 1 failed; 1 interrupted; 1 not run; "
            "0 ignored; 0 measured; 2 filtered out; finished in 1.00s\n\n";
        EXPECT_EQ(out.text,
                  terse ? "\nrunning 4 tests\n. 1/4\nfailed_case --- FAILED\ncut_case --- interrupted\n" + footer
                        : "\nrunning 4 tests\ntest slow_ok ... ok\ntest failed_case ... FAILED\n"
                          "test cut_case ... interrupted\n" +
                              footer);
    }
}

// In the JSON stream a case cut short reads as ignored, with why, to tools
// that know only the usual events, and the suite's end says what ended it.
TEST(Report, json_tells_of_a_case_cut_short_as_ignored_and_of_notes_and_positions) {
    StringOutput out;
    const auto json = runner::report::make_json({out, false, "suite"});
    const std::vector<std::string> notes{"tove hook-idle took 1.5 s"};
    runner::report::CaseEnd cut = ended("cut_case", Ending::interrupted);
    cut.output = "case 'cut_case' was cut short at suite/hook_chain.cpp:9:5:\n";
    cut.notes = notes;
    cut.where = std::source_location::current();
    json->case_ended(cut);
    json->run_ended({.passed = 1, .elapsed = 1s, .interrupted_by = "SIGTERM", .interrupted = 1, .not_run = 5});
    EXPECT_EQ(out.text,
              R"({"type":"test","name":"cut_case","event":"ignored","exec_time":0.001,)"
              R"("message":"interrupted before it ended","interrupted":true,)"
              R"("stdout":"case 'cut_case' was cut short at suite/hook_chain.cpp:9:5:\n",)"
              R"("notes":["tove hook-idle took 1.5 s"],"source_path":")" +
                  std::string{cut.where.file_name()} + R"(","start_line":)" + std::to_string(cut.where.line()) +
                  "}\n"
                  R"({"type":"suite","event":"failed","passed":1,"failed":0,"ignored":1,"measured":0,)"
                  R"("filtered_out":0,"exec_time":1.0,"interrupted_by":"SIGTERM","interrupted":1,"not_run":5})"
                  "\n");
}

TEST(Report, pretty_tells_of_a_long_running_case_in_whole_seconds) {
    StringOutput out;
    const auto pretty = runner::report::make_pretty({out, false, "suite"});
    pretty->run_started(1);
    pretty->case_started("slow_case");
    pretty->case_running_long("slow_case", 60s + 2ms);
    pretty->case_ended({"slow_case", Ending::passed, 61s, "", ""});
    pretty->run_ended({1, 0, 6, 61s + 5ms});
    EXPECT_EQ(out.text,
              "\nrunning 1 test\n"
              "test slow_case has been running for over 60 seconds\n"
              "test slow_case ... ok\n"
              "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 6 filtered out; finished in 61.01s\n\n");
}

// What the suite adds to the notice: how to stop waiting next time.
TEST(Report, the_long_running_notice_carries_the_suites_hint) {
    for (const auto make : {runner::report::make_pretty, runner::report::make_terse}) {
        StringOutput out;
        const auto report = make({.out = out,
                                  .color = false,
                                  .suite_name = "suite",
                                  .host_name = "host",
                                  .running_long_hint = "--timeout SECS ends each run"});
        report->case_running_long("slow_case", 61s);
        EXPECT_EQ(out.text, "test slow_case has been running for over 61 seconds; --timeout SECS ends each run\n");
    }
}

// Where the whole is kept apart from what a person reads: --logfile.
class SizedOutput final : public runner::report::Output {
public:
    void write(std::string_view chunk) override {
        shown.append(chunk);
        whole.append(chunk);
    }
    void write_sized(std::string_view for_a_person, std::string_view all) override {
        shown.append(for_a_person);
        whole.append(all);
    }
    std::string shown;
    std::string whole;
};

// A failure that holds megabytes is shown by the first and last lines of its
// message and of what the case printed, each saying what it left out and
// where the whole is; the whole goes where it is kept. A short one is shown
// as it is, in both formats that a person reads.
TEST(Report, a_long_failure_is_shown_by_head_and_tail_and_kept_whole) {
    std::string got;
    for (int n = 0; n < 100000; ++n) got += fmt::format("{:015}\n", n);
    const std::string message = "hook-idle should produce no stdout, got: " + got + "  got (...)";
    std::string printed;
    for (int n = 0; n < 1000; ++n) printed += fmt::format("printed line {}\n", n);
    printed += "to run tove again by hand\n";
    const std::string output = "case 'long_case' failed at suite/x.cpp:1:2:\n" + message + "\n" + printed;
    for (const auto make : {runner::report::make_pretty, runner::report::make_terse}) {
        SizedOutput out;
        const auto reporter = make({.out = out, .suite_name = "suite", .whole_in = "report.log"});
        reporter->run_started(2);
        reporter->case_ended({"long_case", Ending::failed, 1ms, message, output});
        reporter->case_ended({"short_case", Ending::failed, 1ms, "short", "case 'short_case' failed:\nshort\n"});
        reporter->run_ended({.failed = 2, .elapsed = 1ms});
        EXPECT_NE(out.whole.find(output), std::string::npos) << "the whole is kept";
        EXPECT_LT(out.shown.size(), 16384u);
        EXPECT_NE(out.shown.find("case 'long_case' failed at suite/x.cpp:1:2:\n"
                                 "hook-idle should produce no stdout, got: 000000000000000\n"),
                  std::string::npos);
        // 20 lines of the message, then its last 10.
        EXPECT_NE(out.shown.find("000000000000019\n[hook_chain left out 1599536 bytes (99971 line ends) of the "
                                 "failure message here; the whole report is in report.log]\n000000000099991\n"),
                  std::string::npos)
            << out.shown.substr(0, 3000);
        EXPECT_NE(out.shown.find("000000000099999\n  got (...)\nprinted line 0\n"), std::string::npos);
        EXPECT_NE(out.shown.find("[hook_chain left out "), out.shown.rfind("[hook_chain left out "))
            << "what the case printed is sized on its own";
        EXPECT_NE(out.shown.find("printed line 999\nto run tove again by hand\n"), std::string::npos);
        EXPECT_NE(out.shown.find("---- short_case stdout ----\ncase 'short_case' failed:\nshort\n"), std::string::npos);
    }
}

// The slow case waits until the scheduler has told of it, then lingers so the
// scheduler has every chance to tell twice.
std::mutex slow_mutex;
std::condition_variable slow_told;
bool slow_noticed = false;
int slow_notices = 0;  // long-running notices given so far

void slow_case() {
    std::unique_lock lock{slow_mutex};
    // The limit lets the test end when no notice comes; the missing event then fails the count
    // instead of hanging the run.
    slow_told.wait_for(lock, 30s, [] { return slow_noticed; });
    // case_running_long takes the same mutex, so holding it through the sleep would block a second
    // notice, the very thing the test looks for.
    lock.unlock();
    std::this_thread::sleep_for(30ms);
}

void quick_case() {}

// The scheduler tells of cases only; run start and end are its caller's.
class Silent : public runner::report::Reporter {
public:
    // Records a test failure without throwing, so a wrong call does not also disturb the
    // scheduler's own error handling.
    void run_started(std::size_t) override { ADD_FAILURE() << "the scheduler started a run"; }
    void run_ended(const runner::report::RunEnd&) override { ADD_FAILURE() << "the scheduler ended a run"; }
};

class Recorder final : public Silent {
public:
    void case_started(std::string_view name) override { events.push_back("started " + std::string{name}); }
    void case_running_long(std::string_view name, std::chrono::nanoseconds) override {
        events.push_back("running long " + std::string{name});
        const std::lock_guard lock{slow_mutex};
        slow_noticed = true;
        ++slow_notices;
        slow_told.notify_all();
    }
    void case_ended(const runner::report::CaseEnd& end) override {
        events.push_back("ended " + std::string{end.name} +
                         (end.passed()                   ? " ok"
                          : end.ending == Ending::failed ? " failed"
                                                         : " interrupted"));
    }
    std::vector<std::string> events;
};

TEST(Schedule, long_running_case_is_told_of_once_and_not_stopped) {
    const std::vector<runner::Case> cases{{"slow_case", slow_case}, {"quick_case", quick_case}};
    Recorder recorder;
    // Two workers let quick_case run while slow_case waits, and the 1 ms threshold makes the
    // notice come almost at once.
    const runner::Tally tally = runner::run_cases(cases, {2, false, 1ms}, recorder);
    EXPECT_EQ(tally.passed, 2u);
    EXPECT_EQ(tally.failed, 0u);
    const auto count = [&](const std::string& event) {
        return std::count(recorder.events.begin(), recorder.events.end(), event);
    };
    // Only slow_case is checked for a notice: on a busy machine quick_case could pass 1 ms as
    // well.
    EXPECT_EQ(count("running long slow_case"), 1);
    EXPECT_EQ(count("ended slow_case ok"), 1);
    EXPECT_EQ(count("ended quick_case ok"), 1);
    // Cases are started in the given order, so the first event is certain; the order of the later
    // ones depends on the two workers.
    EXPECT_EQ(recorder.events.front(), "started slow_case");
}

// The second slow case starts when nothing running is left to notice, so the
// scheduler's watch has no deadline then: the start itself must wake it. A
// watch that slept on would let the case run out its 30 s and miss the notice.
TEST(Schedule, a_case_starting_after_every_running_one_was_noticed_is_noticed_too) {
    {
        const std::lock_guard lock{slow_mutex};
        slow_noticed = false;
        slow_notices = 0;
    }
    const auto second_slow_case = [] {
        std::unique_lock lock{slow_mutex};
        slow_told.wait_for(lock, 30s, [] { return slow_notices == 2; });
    };
    const std::vector<runner::Case> cases{{"slow_case", slow_case}, {"second_slow_case", second_slow_case}};
    Recorder recorder;
    runner::run_cases(cases, {1, false, 1ms}, recorder);
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"started slow_case", "running long slow_case", "ended slow_case ok",
                                        "started second_slow_case", "running long second_slow_case",
                                        "ended second_slow_case ok"}));
}

void failing_case() { CHECK_MSG(false, "failing"); }

class Throwing final : public Silent {
public:
    void case_ended(const runner::report::CaseEnd&) override {
        // Counted before the throw, so the test can tell how many ends were reported although each
        // report fails.
        ++ended_count;
        throw std::runtime_error("report failed");
    }
    int ended_count = 0;
};

TEST(Schedule, failing_event_stops_new_cases_and_leaves_after_running_ones_end) {
    const std::vector<runner::Case> cases{{"a", quick_case}, {"b", failing_case}, {"c", quick_case}};
    Throwing events;
    // With one worker, "a" ends, its event throws, and "b" and "c" are never started. The
    // exception reaches the caller of run_cases, and the count stays at 1.
    EXPECT_THROW(runner::run_cases(cases, {1, false, 60s}, events), std::runtime_error);
    EXPECT_EQ(events.ended_count, 1);
}

// A step that fails with an OS error, called from a case the way the suite
// calls its fixture and driver steps.
void step(std::source_location where = std::source_location::current()) {
    // A default argument is evaluated at the call, so where is the line in the case that called
    // step(), not this one. Handing it to located::at is what puts that line into the report.
    located::at<std::system_error>(where,
                                   [] { throw std::system_error(ENOSPC, std::generic_category(), "cannot write x"); });
}
// Must stay directly above located_case: the + 1 counts on the call being on the very next line,
// so not even a comment may come between them.
constexpr int step_line = __LINE__ + 1;
void located_case() { step(); }
// Throws the same error without located::at, so its report can give no position.
void unlocated_case() { throw std::system_error(ENOSPC, std::generic_category(), "cannot write x"); }

// Keeps each case's output under its name, since the two reports are looked up separately after
// the run.
class Outputs final : public Silent {
public:
    void case_ended(const runner::report::CaseEnd& end) override { output[std::string{end.name}] = end.output; }
    std::map<std::string, std::string> output;
};

TEST(Schedule, a_failed_step_names_the_line_of_the_case_that_called_it) {
    const std::vector<runner::Case> cases{{"located_case", located_case}, {"unlocated_case", unlocated_case}};
    Outputs events;
    const runner::Tally tally = runner::run_cases(cases, {1, false, 60s}, events);
    EXPECT_EQ(tally.failed, 2u);
    // The system's wording for ENOSPC differs between platforms, so it is asked for here rather
    // than written out.
    const std::string description = "cannot write x: " + std::generic_category().message(ENOSPC) + "\n";
    // If the case never ended, operator[] adds an empty string and the checks below fail with it
    // printed. The reference stays valid through the later lookup, because inserting into a
    // std::map does not move its elements.
    const std::string& located = events.output["located_case"];
    // Start and end are checked separately, so the column number between them is left open.
    EXPECT_TRUE(located.starts_with("case 'located_case' failed at " + std::string{__FILE__} + ":" +
                                    std::to_string(step_line) + ":"))
        << located;
    EXPECT_TRUE(located.ends_with(":\n" + description)) << located;
    EXPECT_EQ(events.output["unlocated_case"], "case 'unlocated_case' failed:\n" + description);
}

TEST(Schedule, once_stopped_starts_no_further_case) {
    const std::vector<runner::Case> cases{{"a", quick_case}, {"b", quick_case}};
    runner::Stop stop;
    stop.request();
    runner::ScheduleSettings settings{1, false, 60s};
    settings.stop = &stop;
    Recorder recorder;
    runner::run_cases(cases, settings, recorder);
    EXPECT_TRUE(recorder.events.empty());
}

// A case that fails once the run is stopped failed of the interruption, as a
// case whose tove the interrupt path killed does: it is cut short, not failed.
// One that passes still passes, and the rest never start.
TEST(Schedule, a_case_that_fails_after_the_stop_is_interrupted_and_no_further_case_starts) {
    runner::Stop stop;
    std::atomic<bool> both_running{false};
    std::atomic<int> started{0};
    const auto wait_for_stop = [&](bool then_fail) {
        return [&stop, &started, then_fail] {
            ++started;
            while (!stop.requested()) std::this_thread::sleep_for(1ms);
            if (then_fail) CHECK_MSG(false, "tove was killed");
        };
    };
    const std::vector<runner::Case> cases{
        {"cut_case", wait_for_stop(true)}, {"passing_case", wait_for_stop(false)}, {"never_started", quick_case}};
    runner::ScheduleSettings settings{2, false, 60s};
    settings.stop = &stop;
    Recorder recorder;
    std::thread stopper{[&] {
        while (started.load() < 2) std::this_thread::sleep_for(1ms);
        both_running = true;
        stop.request();
    }};
    const runner::Tally tally = runner::run_cases(cases, settings, recorder);
    stopper.join();
    EXPECT_TRUE(both_running.load());
    EXPECT_EQ(tally.passed, 1u);
    EXPECT_EQ(tally.failed, 0u);
    EXPECT_EQ(tally.interrupted, 1u);
    const auto has = [&](const std::string& event) {
        return std::find(recorder.events.begin(), recorder.events.end(), event) != recorder.events.end();
    };
    EXPECT_TRUE(has("ended cut_case interrupted"));
    EXPECT_TRUE(has("ended passing_case ok"));
    EXPECT_FALSE(has("started never_started"));
}

class Ended final : public Silent {
public:
    void case_ended(const runner::report::CaseEnd& end) override {
        ends.push_back({std::string{end.name}, end.ending, std::string{end.output}});
    }
    struct End {
        std::string name;
        Ending ending;
        std::string output;
    };
    std::vector<End> ends;
};

// A case that does not end once the run is stopped (a step that waits on
// something the interruption did not end) is shown with what it had printed
// when the grace ran out, and left behind: the report must not wait for it.
// The case is held until the report is in, so the grace always runs out first.
TEST(Schedule, a_case_still_running_at_the_end_of_the_grace_is_reported_with_its_output_so_far) {
    runner::Stop stop{20ms};
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool left = false;
    const auto stuck = [&] {
        std::cout << "tove hook-check exited 0\n" << std::flush;
        stop.request();
        std::unique_lock lock{mutex};
        changed.wait(lock, [&] { return release; });
        left = true;
        changed.notify_all();
    };
    const std::vector<runner::Case> cases{{"stuck_case", stuck}};
    runner::ScheduleSettings settings{1, true, 60s};
    settings.stop = &stop;
    Ended events;
    runner::Tally tally;
    {
        const runner::CaptureStreams streams;
        tally = runner::run_cases(cases, settings, events);
        // Its thread was left running: it must be gone before what it uses is.
        std::unique_lock lock{mutex};
        release = true;
        changed.notify_all();
        changed.wait(lock, [&] { return left; });
    }
    EXPECT_EQ(tally.interrupted, 1u);
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].name, "stuck_case");
    EXPECT_EQ(events.ends[0].ending, Ending::interrupted);
    EXPECT_EQ(events.ends[0].output,
              "case 'stuck_case' was still running when the report could wait no longer:\n"
              "tove hook-check exited 0\n");
}

TEST(Schedule, thread_names_keep_15_bytes_without_splitting_a_character) {
    EXPECT_EQ(runner::thread_name_for("short"), "short");
    EXPECT_EQ(runner::thread_name_for("exactly_15_byte"), "exactly_15_byte");
    EXPECT_EQ(runner::thread_name_for("full_hook_chain_deliver_check_idle"), "full_hook_chain");
    EXPECT_EQ(runner::thread_name_for("fourteen_bytes\u00e9_and_more"), "fourteen_bytes");
}

}  // namespace
