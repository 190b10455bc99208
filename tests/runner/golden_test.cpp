// The four report formats compared byte for byte with files under golden/,
// times and source lines normalised. HOOK_CHAIN_UPDATE_GOLDEN=1 rewrites them.

#include "support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

using namespace runner_test;

namespace {

// RUNNER_GOLDEN_DIR has to be defined by the build. It is joined with bare file names below, so it
// names the directory itself.
const std::filesystem::path golden_dir = RUNNER_GOLDEN_DIR;

// With "--skip poll": three passing cases, one of each way to fail and one filtered out.
const EnvChanges mixed_outcomes{
    {"RUNNER_DEMO_FAIL",
     "hook_check_clears_idle_ready=check,hook_idle_sets_idle_ready=throw,session_cache_populated_on_lookup=unknown"}};

// Compares a report with its golden file or, in update mode, writes the file and compares nothing,
// so a run that rewrites cannot fail here. Callers must pass text that is already normalised,
// since whatever they pass is stored as it is. Only the first character of the variable is looked
// at, so "0" or an empty value still compares.
void expect_matches_golden(const std::string& actual, const std::string& file) {
    const std::filesystem::path path = golden_dir / file;
    if (const char* update = std::getenv("HOOK_CHAIN_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
        // Binary mode keeps line endings as the runner wrote them, which a byte for byte
        // comparison depends on.
        std::ofstream{path, std::ios::binary} << actual;
        return;
    }
    // A failed ASSERT returns from this helper only, so a caller's loop goes on and the other
    // formats are still checked.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(actual, read_file(path)) << "compare with " << path;
}

// The file is overwritten on each call, so one directory can serve several reports. It lives in
// the caller's TempDir and goes by a fixed name. The function returns a value, which rules out
// ASSERT macros here: anything xmllint prints is recorded by EXPECT, and the exit code decides the
// result.
bool well_formed_xml(const std::string& xml, const TempDir& dir) {
    const std::filesystem::path file = dir / "report.xml";
    std::ofstream{file, std::ios::binary} << xml;
    const ChildResult lint = run_child("/usr/bin/xmllint", {"--noout", file.string()});
    EXPECT_EQ(lint.err, "");
    return lint.exit_code == 0;
}

TEST(RunnerReport, every_format_matches_its_golden_file) {
    for (const char* format : {"pretty", "terse", "json", "junit"}) {
        SCOPED_TRACE(format);
        // One worker, so the order of events is fixed.
        const ChildResult result =
            run_demo({"--test-threads", "1", "--format", format, "--skip", "poll"}, mixed_outcomes);
        // 101 is the exit code of a run with failed cases, however many failed: here it is three
        // of six.
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_EQ(result.err, "");
        expect_matches_golden(normalise(result.out), std::string{format} + ".txt");
    }
}

TEST(RunnerReport, every_format_lists_as_its_golden_file_says) {
    for (const char* format : {"pretty", "terse", "json", "junit"}) {
        SCOPED_TRACE(format);
        const ChildResult result = run_demo({"--list", "--format", format, "--skip", "poll"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        expect_matches_golden(normalise(result.out), std::string{"list_"} + format + ".txt");
    }
}

TEST(RunnerReport, passing_run_matches_its_golden_file) {
    // The bare argument is a name filter, and no format is given, so this also pins the default
    // format.
    const ChildResult result = run_demo({"--test-threads", "1", "idle"});
    EXPECT_EQ(result.exit_code, 0);
    expect_matches_golden(normalise(result.out), "pretty_ok.txt");
}

TEST(RunnerReport, junit_is_well_formed_even_for_markup_control_characters_and_bad_utf8) {
    if (!std::filesystem::exists("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint is not installed";
    const TempDir dir;
    // The second value points into mixed_outcomes, a namespace constant that outlives the loop.
    // Nothing is skipped here, so the cases matching "poll" run as well.
    for (const char* fail : {"hook_idle_sets_idle_ready=raw", mixed_outcomes.front().second->c_str()}) {
        SCOPED_TRACE(fail);
        const ChildResult result = run_demo({"--format", "junit"}, {{"RUNNER_DEMO_FAIL", fail}});
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_TRUE(well_formed_xml(result.out, dir)) << result.out;
    }
    const ChildResult raw = run_demo({"--format", "junit"}, {{"RUNNER_DEMO_FAIL", "hook_idle_sets_idle_ready=raw"}});
    // Only the first line of the message goes into the attribute; control
    // characters show as the pretty report shows them, and what is not
    // UTF-8 as U+FFFD, a character reference like everything beyond ASCII.
    EXPECT_NE(raw.out.find(R"(message="control \x01 and &#xFFFD;( broken">)"), std::string::npos) << raw.out;
    // The doubled backslashes match visible escapes in the report, while \t is a real tab that
    // must come through unchanged. The bytes \xff and \xfe each become a U+FFFD of their own.
    EXPECT_NE(raw.out.find("bell \\x07, escape \\x1b[31m, not UTF-8 &#xFFFD;&#xFFFD;, and a tab\tend"),
              std::string::npos);
    EXPECT_NE(raw.out.find(R"(C1 \u{9b}2J, raw \x9b2J, DEL \x7f)"), std::string::npos);
}

// What CI dashboards' tools see in a JUnit report: a passing, a failing, an
// empty and a hostile one, each held to what Ant's schema requires (the
// stricter of the two common ones) and read back with junitparser.
TEST(RunnerReport, junit_reports_are_what_the_common_schemas_require_and_read_back_whole) {
    const std::filesystem::path python = "/usr/bin/python3";
    if (!std::filesystem::exists(python)) GTEST_SKIP() << python << " is not installed";
    const TempDir dir;
    // One run of the demo and what its report must say. The args follow "--format junit", and
    // cases counts what the report should hold, so filtered cases are left out: "failing" expects
    // 6, three passed and three failed. A case not in failures must have passed, and an empty map
    // also means exit code 0.
    struct Report {
        const char* what;
        std::vector<std::string> args;
        EnvChanges env;
        std::size_t cases;
        std::map<std::string, std::string> failures;  // case -> message
    };
    const std::vector<Report> reports{
        {"passing", {"idle"}, {}, 4, {}},
        {"failing",
         {"--skip", "poll"},
         mixed_outcomes,
         6,
         {{"hook_check_clears_idle_ready", "hook-check should always exit 0"},
          {"hook_idle_sets_idle_ready", "spool <main> is locked & \"busy\""},
          {"session_cache_populated_on_lookup", "unknown failure"}}},
        {"empty", {"nothing"}, {}, 0, {}},
        {"hostile",
         {"idle_sets"},
         {{"RUNNER_DEMO_FAIL", "hook_idle_sets_idle_ready=raw"}},
         1,
         {{"hook_idle_sets_idle_ready", "control \\x01 and \uFFFD( broken"}}},
    };
    for (const Report& report : reports) {
        SCOPED_TRACE(report.what);
        std::vector<std::string> args{"--format", "junit"};
        args.insert(args.end(), report.args.begin(), report.args.end());
        const ChildResult result = run_demo(args, report.env);
        EXPECT_EQ(result.exit_code, report.failures.empty() ? 0 : 101);
        const std::filesystem::path file = dir / (std::string{report.what} + ".xml");
        std::ofstream{file, std::ios::binary} << result.out;
        const ChildResult read = run_child(python.string(), {JUNIT_READ_SCRIPT, file.string()});
        // The output is parsed as JSON next, and parse throws on bad input, so a failed script has
        // to stop the test here with its own error text.
        ASSERT_EQ(read.exit_code, 0) << read.err;
        const auto seen = nlohmann::json::parse(read.out);
        EXPECT_EQ(seen.at("problems"), nlohmann::json::array()) << result.out.substr(0, 2000);
        // The loop below checks only the cases it finds, so without this count a report that lost
        // some would pass.
        ASSERT_EQ(seen.at("cases").size(), report.cases);
        for (const auto& read_case : seen.at("cases")) {
            const std::string name = read_case.at("name");
            SCOPED_TRACE(name);
            const auto failure = report.failures.find(name);
            if (failure == report.failures.end()) {
                EXPECT_EQ(read_case.at("result"), "passed");
                continue;
            }
            EXPECT_EQ(read_case.at("result"), "Failure");
            EXPECT_EQ(read_case.at("message"), failure->second);
            // The failure text opens with the position of what failed.
            const std::string text = read_case.at("text");
            EXPECT_TRUE(text.starts_with("case '" + name + "' failed")) << text.substr(0, 200);
            // The view makes this compare the text; two const char* would compare addresses.
            if (std::string_view{report.what} == "hostile") {
                EXPECT_NE(text.find("bell \\x07, escape \\x1b[31m, not UTF-8 \uFFFD\uFFFD, and a tab\tend"),
                          std::string::npos)
                    << text;
                // The carriage return shows as \r, so the "test forged ... ok" after it stays in
                // the middle of a line.
                EXPECT_NE(text.find("\\x1b[2J\\x1b]0;title\\x07\\rtest forged ... ok, C1 \\u{9b}2J"), std::string::npos)
                    << text;
            }
        }
    }
}

TEST(RunnerReport, json_lines_parse_even_for_control_characters_and_bad_utf8) {
    const ChildResult result = run_demo({"--format", "json"}, {{"RUNNER_DEMO_FAIL", "hook_idle_sets_idle_ready=raw"}});
    EXPECT_EQ(result.exit_code, 101);
    std::size_t failed_events = 0;
    for (const std::string& line : lines_of(result.out)) {
        SCOPED_TRACE(line);
        // The last argument turns exceptions off: a bad line gives a discarded value, which the
        // next check reports along with the line itself.
        const auto event = nlohmann::ordered_json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded());
        if (event.value("event", "") != "failed" || event.value("type", "") != "test") continue;
        ++failed_events;
        const std::string stdout_text = event.at("stdout");
        // Parsing undoes the JSON escapes, so \x01 is a raw byte again here. The stray \xc3 cannot
        // be carried in JSON and arrives as U+FFFD, the bytes EF BF BD, while the \x28 after it is
        // kept as "(".
        EXPECT_NE(stdout_text.find("control \x01 and \xEF\xBF\xBD( broken\nsecond line\n"), std::string::npos);
        EXPECT_NE(stdout_text.find("bell \x07, escape \x1b[31m"), std::string::npos);
    }
    // Exactly one case was told to fail. Without this count the checks above could be passed over
    // without ever running.
    EXPECT_EQ(failed_events, 1u);
}

TEST(RunnerReport, console_formats_show_control_characters_as_visible_text) {
    for (const char* format : {"pretty", "terse"}) {
        SCOPED_TRACE(format);
        // Colour would put escape bytes of the runner's own into the output and fail the byte
        // check below.
        const ChildResult result =
            run_demo({"--format", format, "--color", "never"}, {{"RUNNER_DEMO_FAIL", "hook_idle_sets_idle_ready=raw"}});
        EXPECT_EQ(result.exit_code, 101);
        for (const char c : result.out) {
            // Where char is signed, bytes from 0x80 up are negative and would fail the >= 0x20
            // test, so the comparison needs the unsigned value. Other high bytes are let through,
            // as the \xff\xfe expected below requires.
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(c == '\n' || c == '\t' || (byte >= 0x20 && byte != 0x7F && byte != 0x9B))
                << "raw byte " << static_cast<int>(byte) << " in the report";
        }
        EXPECT_NE(result.out.find("\\x1b[2J\\x1b]0;title\\x07\\rtest forged ... ok, C1 \\u{9b}2J, raw \\x9b2J, "
                                  "DEL \\x7f\n"),
                  std::string::npos)
            << result.out;
        // Unlike JSON and JUnit, the console formats pass bytes that are not UTF-8 through
        // unchanged instead of replacing them.
        EXPECT_NE(result.out.find("bell \\x07, escape \\x1b[31m, not UTF-8 \xff\xfe, and a tab\tend"),
                  std::string::npos);
        // Both lines of the message appear here, where the JUnit attribute holds only the first.
        EXPECT_NE(result.out.find("control \\x01 and \xc3\x28 broken\nsecond line"), std::string::npos);
    }
}

}  // namespace
