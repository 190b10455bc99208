// The tove invocations against fake toves: what tove is handed, what comes
// back, how failures read, and the record each run leaves.
#include "driver/tove.hpp"
#include "driver/run_log.hpp"

#include "built_tove.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/strays.hpp"
#include "support/built.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using driver::Hook;
using namespace std::chrono_literals;

// The checks build the expected HOME and USERPROFILE from this one path, and VESK_HOME from it
// with .vesk added, so expected and actual values cannot drift apart.
const std::filesystem::path home = "/nonexistent/hook-chain-home";
// The failing-start tests rely on nothing existing here, and the path is quoted in the error text
// and the record they compare, so both are built from this string.
const std::string missing = "/nonexistent/bin/tove";

// `program` run against the fixed home, without a time limit unless given one.
driver::Tove tove(const std::filesystem::path& program, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    // The null is the log, so runs made this way leave no record; tests that look at the record
    // build their own Tove. The fifth field, a data home of its own, keeps its default, and
    // VESK_HOME is then expected at .vesk under the home.
    return {program, home, limit, nullptr};
}

// What the echoing fake received.
struct Received {
    std::vector<std::string> args;
    // Stays empty both when tove was handed nothing and when the report had no stdin record, so a
    // check on empty input cannot tell the two apart.
    std::string input;
    // Kept in the order the fake reported them, which the test of the variables' order depends on;
    // use sorted() where order does not matter.
    std::vector<std::string> env;
};

// Splits the report at its NUL bytes and sorts the records by prefix, dropping the prefix and
// ignoring records with another one. "arg=hook-check\0env=HOME=/x\0" gives the argument hook-check
// and the entry HOME=/x. NUL can separate them because neither an argument nor an environment
// entry can contain one.
Received parse_echo(std::string_view report) {
    Received received;
    while (!report.empty()) {
        const std::size_t end = report.find('\0');
        const std::string_view record = report.substr(0, end);
        // A last record without its NUL needs its own branch: npos + 1 wraps round to 0, nothing
        // would be removed, and the loop would not end.
        report.remove_prefix(end == std::string_view::npos ? report.size() : end + 1);
        if (record.starts_with("arg="))
            received.args.emplace_back(record.substr(4));
        else if (record.starts_with("stdin="))
            received.input = record.substr(6);
        else if (record.starts_with("env="))
            received.env.emplace_back(record.substr(4));
    }
    return received;
}

// Cuts at the first equals sign, so "HOOK_CHAIN_PROBE=passes = unchanged" still yields
// HOOK_CHAIN_PROBE. An entry without an equals sign comes back whole, because substr takes npos as
// "to the end".
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment without `replaced`, then `added`: what the child must see.
std::vector<std::string> expected_env(const std::vector<std::string>& replaced, const std::vector<std::string>& added) {
    std::vector<std::string> env;
    // Reads the environment as it is at the time of the call, so a ForeignEnv must already be in
    // place and still alive, as it was for the run being checked.
    for (const std::string& entry : os::environment())
        if (std::find(replaced.begin(), replaced.end(), name_of(entry)) == replaced.end()) env.push_back(entry);
    env.insert(env.end(), added.begin(), added.end());
    // The result is sorted, so compare it with sorted(got.env). Duplicates are kept on both sides:
    // a child that got both the inherited HOME and the new one would have an entry too many and
    // fail.
    std::sort(env.begin(), env.end());
    return env;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

using support::ScopedEnv;

// Our environment already holds other values for everything the driver sets.
struct ForeignEnv {
    // The values differ from those the runs set, so an inherited one that wins over the driver's
    // shows up as a mismatch instead of passing by chance.
    ScopedEnv home{"HOME", "/home/someone-else"};
    ScopedEnv profile{"USERPROFILE", "C:\\Users\\someone-else"};
    ScopedEnv vesk{"VESK_HOME", "/home/someone-else/.vesk"};
    // Deliver must pass this value through, while a hook run must replace it. The shell rerun test
    // compares against the same literal text, so change both together.
    ScopedEnv session{"TOVE_SESSION_ID", "inherited-session"};
    // Not a variable the driver sets, so it must arrive untouched; the equals sign and the tab in
    // the value would show any splitting or trimming on the way.
    ScopedEnv probe{"HOOK_CHAIN_PROBE", "passes = unchanged\tto tove"};
};

// The generated header holds the path as bytes: a quote, the raw string's
// own closing sequence, backslashes, a line feed, a would-be escape and a
// comment's end all come back as they were configured.
TEST(BuiltTovePath, returns_the_configured_path_byte_for_byte) {
    // The backslash between the two question marks only keeps them and the slash from being read
    // as a trigraph for a backslash; the string still holds two plain question marks. The "\\x41"
    // is a literal backslash followed by x41, not the letter A.
    EXPECT_EQ(built::tove_path().string(), "/nonexistent/a)hc_path\" \\ \\\"b\nc?\?/ \\x41 \u00e9*/");
}

TEST(HookEvent, is_compact_json_with_exact_escapes) {
    struct Case {
        Hook hook;
        std::string session_id;
        std::string event;
    };
    // Only the idle hook carries hook_event_name. The control-character case states its length
    // because it starts with NUL, and its DEL stands outside the raw string because it is expected
    // unescaped. The accented case is split before "ance" since a hex escape takes in every hex
    // digit after it, and "a" is one.
    const std::vector<Case> cases{
        {Hook::idle, "test-session-idle-004", R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})"},
        {Hook::check, "test-session-idle-004", R"({"session_id":"test-session-idle-004"})"},
        {Hook::check, "a\"b\\c", R"({"session_id":"a\"b\\c"})"},
        {Hook::check, "\b\t\n\f\r", R"({"session_id":"\b\t\n\f\r"})"},
        {Hook::check, std::string("\x00\x01\x1f\x7f", 4),
         R"({"session_id":"\u0000\u0001\u001f)"
         "\x7f\"}"},
        {Hook::check,
         "s\xC3\xA9"
         "ance-\xE2\x82\xAC-\xF0\x9F\x90\xA6",
         "{\"session_id\":\"s\xC3\xA9"
         "ance-\xE2\x82\xAC-\xF0\x9F\x90\xA6\"}"},
        {Hook::check, "/<>&'", R"({"session_id":"/<>&'"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(driver::hook_event(c.hook, c.session_id), c.event);
    // The check event is 38 bytes: 2 braces, 12 for the quoted key, 1 colon and 23 for the quoted
    // 21-character id. The idle event adds a comma, a 17-byte quoted key, a colon and the 6-byte
    // quoted "Stop", 25 more, which makes 63.
    EXPECT_EQ(driver::hook_event(Hook::idle, "test-session-idle-004").size(), 63u);
    EXPECT_EQ(driver::hook_event(Hook::check, "test-session-idle-004").size(), 38u);
}

TEST(RunHook, hands_tove_its_argument_event_and_the_sandbox_environment_over_ours) {
    const ForeignEnv foreign;
    const std::string session = "test-session-idle-004";
    for (const Hook hook : {Hook::check, Hook::idle}) {
        // Goes through the two named wrappers, while the other tests call run_hook with the hook
        // as a value, so this is where the wrappers are tied to their argument and event.
        const auto output = hook == Hook::check ? driver::run_hook_check(tove(built::fake_echo), session)
                                                : driver::run_hook_idle(tove(built::fake_echo), session);
        ASSERT_EQ(output.exit_code, 0) << output.stderr_text;
        const Received got = parse_echo(output.stdout_text);
        EXPECT_EQ(got.args, std::vector<std::string>{hook == Hook::check ? "hook-check" : "hook-idle"});
        EXPECT_EQ(got.input, driver::hook_event(hook, session));
        EXPECT_EQ(got.input.size(), hook == Hook::check ? 38u : 63u);
        const std::vector<std::string> ours{"HOME=" + home.string(), "USERPROFILE=" + home.string(),
                                            "VESK_HOME=" + (home / ".vesk").string(), "TOVE_SESSION_ID=" + session};
        EXPECT_EQ(sorted(got.env), expected_env({"HOME", "USERPROFILE", "VESK_HOME", "TOVE_SESSION_ID"}, ours));
        // Set in this order, after everything inherited.
        std::vector<std::string> order;
        // Collects exact matches in the order reported. Comparing the result with ours then proves
        // three things at once: each variable arrived, it arrived once, and the four came in the
        // listed order.
        for (const auto& entry : got.env)
            if (std::find(ours.begin(), ours.end(), entry) != ours.end()) order.push_back(entry);
        EXPECT_EQ(order, ours);
    }
}

TEST(RunHook, escapes_a_quote_and_line_feed_in_the_event_but_not_in_the_environment) {
    const std::string session = "odd\"session\nid";
    const auto output = driver::run_hook(tove(built::fake_echo), Hook::idle, session);
    const Received got = parse_echo(output.stdout_text);
    // Inside the raw string, \n is a backslash and an n, as JSON needs it. The session above holds
    // a real line feed, and the next check expects that raw form in the variable.
    EXPECT_EQ(got.input, R"({"session_id":"odd\"session\nid","hook_event_name":"Stop"})");
    EXPECT_NE(std::find(got.env.begin(), got.env.end(), "TOVE_SESSION_ID=" + session), got.env.end());
}

TEST(Deliver, hands_tove_its_arguments_and_body_and_keeps_an_inherited_session_id) {
    const ForeignEnv foreign;
    const std::string body = "Chain test message\n";
    const auto result = driver::deliver(tove(built::fake_echo), "chain-agent", "test-sender", body);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text();
    const Received got = parse_echo(result.stdout_bytes);
    EXPECT_EQ(got.args, (std::vector<std::string>{"deliver", "chain-agent", "test-sender"}));
    EXPECT_EQ(got.input, body);
    // TOVE_SESSION_ID is in neither list, so expected_env keeps the inherited value and the
    // comparison fails if deliver drops or changes it.
    EXPECT_EQ(sorted(got.env), expected_env({"HOME", "USERPROFILE", "VESK_HOME"},
                                            {"HOME=" + home.string(), "USERPROFILE=" + home.string(),
                                             "VESK_HOME=" + (home / ".vesk").string()}));
}

TEST(ToveRun, hands_back_whatever_tove_did_without_judging_it) {
    // 8 MiB on each stream is far more than a pipe holds, so the run can finish only if both
    // streams are drained while the fake is still writing; reading one to its end before the other
    // would block both sides.
    std::string flood_out(std::size_t{8} << 20, '\0');
    std::string flood_err(flood_out.size(), '\0');
    for (std::size_t i = 0; i < flood_out.size(); ++i) {
        // The letters repeat every 26 bytes, lower case on stdout and upper case on stderr, so
        // lost, repeated or crossed output changes the text and not just its length.
        flood_out[i] = static_cast<char>('a' + i % 26);
        flood_err[i] = static_cast<char>('A' + i % 26);
    }
    struct Case {
        const char* fake;
        int exit_code;
        std::string stdout_text;
        std::string stderr_text;
    };
    // A non-zero exit and a kill are results here, not exceptions. For the fake that writes
    // invalid UTF-8, the text holds EF BF BD, the replacement character U+FFFD, where the bad
    // bytes were.
    const std::vector<Case> cases{
        {built::fake_silent, 0, "", ""},
        {built::fake_exit3, 3, "", ""},
        {built::fake_killed, support::killed.exit_code, "", ""},
        {built::fake_bad_utf8, 0, "f\xEF\xBF\xBDo", "a\xEF\xBF\xBD"},
        {built::fake_flood, 0, flood_out, flood_err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fake);
        for (const Hook hook : {Hook::check, Hook::idle}) {
            const auto output = driver::run_hook(tove(c.fake), hook, "test-session-fake-001");
            EXPECT_EQ(output.exit_code, c.exit_code);
            // Compares inside EXPECT_TRUE and prints only the size, because EXPECT_EQ would put
            // both strings, up to 8 MiB each, into the failure message.
            EXPECT_TRUE(output.stdout_text == c.stdout_text) << output.stdout_text.size() << " bytes of stdout";
            EXPECT_TRUE(output.stderr_text == c.stderr_text) << output.stderr_text.size() << " bytes of stderr";
        }
        const auto delivered = driver::deliver(tove(c.fake), "chain-agent", "test-sender", "Chain test message\n");
        EXPECT_EQ(delivered.exit_code, c.exit_code);
        EXPECT_TRUE(delivered.stderr_text() == c.stderr_text) << delivered.stderr_text().size() << " bytes of stderr";
    }
}

TEST(ToveRun, that_cannot_start_fails_with_the_step_message_first) {
    const std::string description = "cannot spawn " + missing + ": No such file or directory";
    struct Case {
        // Wrapped in a function so that the run happens inside the try block below and not while
        // the table is being built.
        std::function<void()> run;
        std::string what;
    };
    const std::vector<Case> cases{
        {[] { driver::run_hook(tove(missing), Hook::check, "s"); }, "failed to spawn hook-check: " + description},
        {[] { driver::run_hook(tove(missing), Hook::idle, "s"); }, "failed to spawn hook-idle: " + description},
        {[] { driver::deliver(tove(missing), "a", "b", "body"); }, "deliver failed: " + description},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            // Records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "ran: " << c.what;
        } catch (const std::system_error& error) {
            EXPECT_EQ(std::string(error.what()), c.what);
            // Compares with the portable condition, not a raw number, so the check holds whichever
            // error category the system's own code belongs to.
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        }
    }
}

// A tove may take its input or leave it: what it did is judged by the case, the
// same way on every run, however fast it goes.
TEST(ToveRun, that_does_not_read_its_input_is_judged_by_what_it_did_on_every_run) {
    // With SIGPIPE at its default action, a write to a pipe whose reader has gone ends the writing
    // process. The runs below can meet just that, so a driver that lets the signal through would
    // take the whole test program down instead of passing unnoticed.
    ASSERT_TRUE(support::let_sigpipe_kill());
    // Whether the fake closes its input before or after the driver writes depends on scheduling,
    // so one pass proves little. The repeats give both orders a chance, and the ASSERTs stop at
    // the first run that differs.
    for (int run = 0; run < 200; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto output = driver::run_hook(tove(built::fake_close_stdin), Hook::check, "test-session-x");
        ASSERT_EQ(output.exit_code, 0);
        const auto refused =
            driver::deliver(tove(built::fake_refuse), "chain-agent", "test-sender", "Chain test message\n");
        ASSERT_EQ(refused.exit_code, 1);
        ASSERT_EQ(refused.stderr_text(), "deliver: no agent named chain-agent\n");
    }
    // A body this size cannot all be in the pipe when the fake exits, so the write is sure to be
    // cut short, and the refusal must still come back as exit code 1 rather than as a write error.
    const std::string body(std::size_t{1} << 20, 'm');  // far more than a pipe holds
    const auto refused = driver::deliver(tove(built::fake_refuse), "chain-agent", "test-sender", body);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_FALSE(support::has_unreaped_child()) << "a child is left";
}

TEST(ToveRun, that_writes_before_it_reads_gets_all_of_a_large_input) {
    // Each side has more to send than a pipe holds: 4 MiB in and 1 MiB out. A driver that wrote
    // all the input before reading would wait on the fake while the fake waited on it.
    const std::string body(std::size_t{4} << 20, 'b');
    const auto result = driver::deliver(tove(built::fake_write_first), "chain-agent", "test-sender", body);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.stdout_bytes == std::string(std::size_t{1} << 20, 'w'))
        << result.stdout_bytes.size() << " bytes";
    // The fake reports on stderr how many bytes it read, so this expects the text 4194304, which
    // is 4 << 20.
    EXPECT_EQ(result.stderr_text(), std::to_string(body.size()));
}

TEST(ToveRun, leaves_nothing_running_that_it_started_in_or_out_of_its_group) {
    const auto pid_file =
        std::filesystem::temp_directory_path() / ("hook_chain_bg_" + std::to_string(os::process_id()));
    const ScopedEnv env("HOOK_CHAIN_FAKE_PID_FILE", pid_file.string());
    // The order matters: the case that stays in the group runs first on every build, so by the
    // time the second pass may skip the rest, that half has been checked.
    for (const bool leaves_group : {false, true}) {
        if (leaves_group && !os::finds_escaped_processes())
            GTEST_SKIP() << "in its group: passed; after setsid: this build cannot find a process that left its "
                            "group (no /proc), a stated limit";
        SCOPED_TRACE(leaves_group ? "after setsid" : "in its group");
        // Set only in the second pass and dropped at the end of it; the optional lets the variable
        // live for the whole iteration, past the if that sets it.
        std::optional<ScopedEnv> setsid;
        if (leaves_group) setsid.emplace("HOOK_CHAIN_FAKE_SETSID", "1");
        std::string record;
        driver::RunLog log{[&record](std::string_view line) { record += line; }};
        const auto output =
            driver::run_hook(driver::Tove{built::fake_background, home, {}, &log}, Hook::check, "test-session-x");
        EXPECT_EQ(output.exit_code, 0);
        long left = 0;
        // Stays 0 if the fake wrote no file, which the ASSERT below turns into a clear message.
        // The file is removed before that check, so the second pass cannot read the first one's
        // id.
        std::ifstream(pid_file) >> left;
        std::filesystem::remove(pid_file);
        ASSERT_GT(left, 0) << "the background process did not start";
#ifndef _WIN32
        // Named where it can be seen; elsewhere the group's kill is all.
        if (os::finds_escaped_processes()) {
            const std::string named = "\n  the suite ended 1 process that tove left running: " + std::to_string(left) +
                                      " " + built::fake_background;
            EXPECT_NE(record.find(named), std::string::npos) << record;
        }
#endif
        // Gone and reaped by the time the run returned: no signal can reach it.
        // Without a subreaper, init reaps what the kill left; a bound for it to
        // do so, not a measure of speed.
#ifndef _WIN32
        if (!os::finds_escaped_processes()) {
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            // Signal 0 delivers nothing and only asks whether the id still exists. A killed
            // process that has not been reaped still counts as existing, hence the wait for init.
            while (::kill(static_cast<pid_t>(left), 0) == 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(10ms);
        }
#endif
        // On Windows, "after setsid" is a child that asks to break away from
        // the run's job, which the job refuses.
        EXPECT_FALSE(support::process_runs(left)) << "process " << left << " outlived the run";
    }
}

TEST(ToveRun, past_the_run_time_limit_is_killed_with_everything_it_started) {
    // Orphans of the fake come to us, so that we can reap what the kill left.
    ASSERT_TRUE(support::become_subreaper());
    const auto group_file =
        std::filesystem::temp_directory_path() / ("hook_chain_group_" + std::to_string(os::process_id()));
    const ScopedEnv env("HOOK_CHAIN_FAKE_GROUP_FILE", group_file.string());

    try {
        // The limit is given as 1500 ms and the message below must show it as 1.5 s. A timeout is
        // thrown as a ToveError with its own stage, unlike a tove that is killed by something
        // else, which comes back as an ordinary result.
        driver::run_hook(tove(built::fake_hang, 1500ms), Hook::check, "test-session-hang-001");
        FAIL() << "the hanging fake returned";
    } catch (const driver::ToveError& error) {
        EXPECT_EQ(error.stage(), driver::ProcessStage::timeout);
        EXPECT_EQ(error.code(), std::errc::timed_out);
        EXPECT_STREQ(error.what(), "tove hook-check ran longer than the 1.5 s limit and was killed");
    }

#ifdef _WIN32
    // The fake's id and its child's: the job that stood for their group was
    // ended, and waited for, before the run returned.
    long fake = 0;
    long child = 0;
    std::ifstream(group_file) >> fake >> child;
    std::filesystem::remove(group_file);
    ASSERT_GT(fake, 0) << "the fake did not write its id in time";
    ASSERT_GT(child, 0) << "the fake did not start its child";
    EXPECT_FALSE(support::process_runs(fake)) << "the fake outlived the run";
    EXPECT_FALSE(support::process_runs(child)) << "the fake's child outlived the run";
#else
    pid_t group = 0;
    std::ifstream(group_file) >> group;
    std::filesystem::remove(group_file);
    ASSERT_GT(group, 0) << "the fake did not write its group in time";
    // The driver kills by group, so a fake sharing our group would put the test program itself in
    // the line of fire.
    EXPECT_NE(group, ::getpgrp()) << "the fake ran in our own process group";
    // A bound for the kernel to finish the kill, not a measure of speed.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
        // A negative id waits for any child in that group. With WNOHANG the call returns 0 while
        // some are still running, the id of one it has reaped, or -1 with ECHILD once none is
        // left, which ends the loop early. It sees the fake's own children only because we became
        // their subreaper.
        if (::waitpid(-group, nullptr, WNOHANG) < 0 && errno == ECHILD) break;
        std::this_thread::sleep_for(10ms);
    }
    // Succeeds as long as one process is left in the group, including one that is dead but not
    // reaped, so it must come after the loop above.
    const bool left = ::kill(-group, 0) == 0;
    EXPECT_FALSE(left) << "processes of the fake's group are still running";
    // Cleans up after a failed check, so that a hanging process does not outlive the test program.
    if (left) ::kill(-group, SIGKILL);
#endif
}

TEST(ToveRun, leaves_a_short_record_of_how_it_ended) {
    std::string record;
    driver::RunLog log{[&record](std::string_view line) { record += line; }};
    // The runs share one log, so their entries pile up in record in the order of the calls and are
    // compared as one text at the end.
    const auto logged = [&log](const std::string& program) { return driver::Tove{program, home, {}, &log}; };
    {
        driver::run_hook(logged(built::fake_exit3), Hook::check, "test-session-x");
        driver::run_hook(logged(built::fake_killed), Hook::idle, "test-session-x");
        driver::run_hook(logged(built::fake_bad_utf8), Hook::check, "test-session-x");
        driver::deliver(logged(built::fake_flood), "chain-agent", "test-sender", "body");
        // A run that cannot start throws and still leaves an entry, in the form "could not start:
        // ..." with no time and no streams.
        EXPECT_THROW(driver::run_hook(logged(missing), Hook::check, "test-session-x"), std::system_error);
        // Values in a label cannot break its line or drive the terminal.
        driver::run_hook(logged(built::fake_exit3), Hook::idle, "forged\ntove hook-idle\t\x1b[2J");
        driver::deliver(logged(built::fake_exit3), "agent\r", "sender\nline", "body");
    }
    // The flood's streams: 8 MiB of the alphabet on one line each, shown by
    // their first 1 KiB and last 512 bytes.
    const auto alphabet = [](char first, std::size_t from, std::size_t count) {
        std::string text = "  ";
        for (std::size_t i = from; i < from + count; ++i) text += static_cast<char>(first + static_cast<int>(i % 26));
        return text + "\n";
    };
    constexpr std::size_t flood = std::size_t{8} << 20;
    const auto flooded = [&](const char* stream, char first) {
        // 8388608 bytes less the 1024 shown first and the 512 shown last leaves the 8387072 in the
        // middle line.
        return std::string("  ") + stream + " (8388608 bytes):\n" + alphabet(first, 0, 1024) +
               "  ... 8387072 bytes left out ...\n" + alphabet(first, flood - 512, 512);
    };
    const std::string nothing = "  stdout (0 bytes)\n  stderr (0 bytes)\n";
    // An empty stream has no colon and no lines. Sizes count the bytes tove wrote, not those
    // shown: the bad UTF-8 on stdout is 3 bytes, though its line with the replacement character
    // takes 5. In the forged session the line feed, tab and escape must appear as visible \n, \t
    // and \x1b, so the entry stays on one line.
    const std::string expected =
        "tove hook-check (TOVE_SESSION_ID=test-session-x) exited 3 after T\n" + nothing +
        "tove hook-idle (TOVE_SESSION_ID=test-session-x) " + std::string(support::killed.record) + " after T\n" +
        nothing +
        "tove hook-check (TOVE_SESSION_ID=test-session-x) exited 0 after T\n"
        "  stdout (3 bytes):\n"
        "  f\xEF\xBF\xBDo\n"
        "  stderr (3 bytes):\n"
        "  a\xEF\xBF\xBD\n"
        "tove deliver chain-agent test-sender exited 0 after T\n" +
        flooded("stdout", 'a') + flooded("stderr", 'A') +
        "tove hook-check (TOVE_SESSION_ID=test-session-x) could not start: cannot spawn " + missing +
        ": No such file or directory\n"
        "tove hook-idle (TOVE_SESSION_ID=forged\\ntove hook-idle\\t\\x1b[2J) exited 3 after T\n" +
        nothing + "tove deliver agent\\r sender\\nline exited 3 after T\n" + nothing;
    // How long each run took is shown, never judged.
    static const std::regex took{R"( after [0-9]+(\.[0-9]+)? (ms|s)\n)"};
    // The pattern takes in the line's end, so it replaces only a time that closes a line: " after
    // 12.5 ms" becomes " after T".
    EXPECT_EQ(std::regex_replace(record, took, " after T\n"), expected);
}

// A stream of many lines shows its first 20 and its last 10, whole, and how
// much lies between; a short one is shown whole.
TEST(ToveRun, record_shows_the_head_and_tail_of_a_long_stream) {
    std::string lines;
    for (int n = 1; n <= 100; ++n) lines += "line " + std::to_string(n) + "\n";
    std::string expected = "  stdout (" + std::to_string(lines.size()) + " bytes):\n";
    for (int n = 1; n <= 20; ++n) expected += "  line " + std::to_string(n) + "\n";
    std::size_t left_out = 0;
    for (int n = 21; n <= 90; ++n) left_out += ("line " + std::to_string(n) + "\n").size();
    expected += "  ... " + std::to_string(left_out) + " bytes left out ...\n";
    for (int n = 91; n <= 100; ++n) expected += "  line " + std::to_string(n) + "\n";
    EXPECT_EQ(driver::excerpt("stdout", lines), expected);

    // The missing line feed at the end is supplied in the excerpt but not counted: 7 bytes, yet
    // both lines end properly, so the next entry starts on its own line.
    EXPECT_EQ(driver::excerpt("stderr", "one\ntwo"), "  stderr (7 bytes):\n  one\n  two\n");
    EXPECT_EQ(driver::excerpt("stdout", ""), "  stdout (0 bytes)\n");
    // One long line is cut between characters, never inside one.
    const std::string wide = std::string(1023, 'a') + "\u00e9" + std::string(4000, 'b');
    const std::string shown = driver::excerpt("stdout", wide);
    EXPECT_NE(shown.find("  " + std::string(1023, 'a') + "\n  ... "), std::string::npos) << shown.substr(0, 100);
    // Half a character would have been turned into U+FFFD, so finding that here means the cut went
    // through the middle.
    EXPECT_EQ(shown.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split";
}

TEST(ToveRun, data_home_apart_is_vesk_home_and_moves_with_its_sandbox_in_the_rerun) {
    // The deeper tier's layout: HOME and VESK_HOME side by side in one sandbox.
    const std::filesystem::path sandbox = std::filesystem::path(::testing::TempDir()) / "apart-sandbox";
    const std::filesystem::path kept = std::filesystem::path(::testing::TempDir()) / "apart-kept";
    driver::RunLog log;
    // The last field names the data home directly, so VESK_HOME is that path as it stands, with no
    // .vesk added. There is no TOVE_SESSION_ID below, since that belongs to a hook run and not to
    // the Tove itself.
    const driver::Tove tove{built::fake_echo, sandbox / "home", std::nullopt, &log, sandbox / "data"};
    EXPECT_EQ(driver::tove_command(tove).env,
              (std::vector<std::pair<std::string, std::string>>{{"HOME", (sandbox / "home").string()},
                                                                {"USERPROFILE", (sandbox / "home").string()},
                                                                {"VESK_HOME", (sandbox / "data").string()}}));
    driver::run_hook(tove, Hook::check, "test-session-x");
    // The third argument is the root to be replaced: sandbox/home becomes kept/home and
    // sandbox/data becomes kept/data. Passing only the home would not cover the data directory,
    // which lies beside it and not inside it.
    const std::vector<driver::Rerun> reruns = log.reruns(kept, {}, sandbox);
    ASSERT_EQ(reruns.size(), 1u);
    EXPECT_NE(reruns[0].command.find((kept / "home").string()), std::string::npos) << reruns[0].command;
    EXPECT_NE(reruns[0].command.find((kept / "data").string()), std::string::npos) << reruns[0].command;
    EXPECT_EQ(reruns[0].command.find(sandbox.string()), std::string::npos) << reruns[0].command;
}

}  // namespace

namespace {

// A run as the failure report shows it, pasted into a shell with an empty
// environment: the fake must get what the suite gave it, with the home moved
// to where the sandbox was kept, and nothing of our environment.
TEST(Rerun, command_line_gives_tove_the_same_argv_variables_and_input_for_hostile_values) {
    const ForeignEnv foreign;
    // Sits in our environment while the command line is built, so the check below catches a line
    // that copies more than the variables the suite set.
    const ScopedEnv secret{"HOOK_CHAIN_SECRET", "do-not-print-me"};
    // A directory of this run's own: two test runs at once on one machine
    // must not share it.
    const support::TempDir work{"hook_chain_rerun"};
    const std::filesystem::path dir = work / "rerun it's a tove";
    std::filesystem::create_directories(dir);
    const std::filesystem::path program = dir / "to've";
    std::filesystem::copy_file(built::fake_echo, program);
    const std::filesystem::path original_home = dir / "home $HOME `x` \\\t";
    // Holds what breaks careless quoting: quotes of both kinds, a printf directive, a line feed,
    // and the byte 9b, a control character to some terminals. The line must reach this very
    // directory and still be visible text.
    const std::filesystem::path kept_home = dir / "kept 'home' \"%s\" \x9b\n";

    std::string every_byte;
    // The counter is an int because an unsigned char never drops below 0 and the loop would not
    // end. Counting down puts the NUL last.
    for (int c = 255; c >= 0; --c) every_byte += static_cast<char>(c);
    struct Run {
        std::string name;
        std::function<std::string(const driver::Tove&)> run;  // the fake's report
    };
    const auto hook = [](Hook which, const std::string& session) {
        // Captures by value, because the returned function is called long after the arguments it
        // was made from are gone; the one for deliver does the same.
        return [which, session](const driver::Tove& t) { return driver::run_hook(t, which, session).stdout_text; };
    };
    const auto deliver = [](const std::string& agent, const std::string& sender, const std::string& body) {
        return [=](const driver::Tove& t) { return driver::deliver(t, agent, sender, body).stdout_bytes; };
    };
    // Literals are split where a digit would otherwise join the escape before it, as in \x01
    // followed by 7. The body with NUL gives its length, 14, since the usual constructor would
    // stop at the first NUL. Agents such as "-n" would be taken as an option by a command that
    // does not guard against it.
    const std::vector<Run> runs{
        {"plain hook-idle", hook(Hook::idle, "test-session-idle-004")},
        {"session with a double quote and a line feed", hook(Hook::check, "say \"hi\"\nthen $(touch pwned) 'q'")},
        {"session with a backslash and a percent", hook(Hook::check, R"(a\b%sc%%\n\0)")},
        {"session with a carriage return, an escape and line feeds at the end", hook(Hook::idle,
                                                                                     "\r\x1b[2J\x01"
                                                                                     "7x\n\n")},
        {"body with NUL and invalid UTF-8", deliver("chain-agent", "test-sender",
                                                    std::string("-a\0"
                                                                "7b\xff\xc3(\x80'\\%\n\0",
                                                                14))},
        {"body of every byte", deliver("-n", "'--'", every_byte)},
        {"printable body with quotes", deliver("a b", "c\td", R"(it's "%s" \ done)")},
        {"empty body", deliver("x", "y", "")},
    };
#ifdef _WIN32
    GTEST_SKIP() << "the rerun line is for a POSIX shell; Windows has its cmd.exe line (Rerun.cmd_line_...)";
#endif
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        // A machine without bash still checks the line with sh, and the other way round.
        if (!std::filesystem::exists(shell)) continue;
        for (const auto& run : runs) {
            SCOPED_TRACE(std::string(shell) + ": " + run.name);
            driver::RunLog log;
            const std::string original = run.run(driver::Tove{program, original_home, std::nullopt, &log});
            const std::vector<driver::Rerun> reruns = log.reruns(kept_home);
            ASSERT_EQ(reruns.size(), 1u);
            // One line of visible text, so that it survives being shown and pasted.
            EXPECT_TRUE(std::none_of(reruns[0].command.begin(), reruns[0].command.end(), [](char c) {
                // The cast is needed where char is signed: there 0x9b is negative and would count
                // as below 0x20 for the wrong reason, as would every other byte from 0x80 up.
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f);
            })) << reruns[0].command;

            // env -i starts the shell with no variables at all, so whatever the fake reports must
            // come from the line itself or from the shell.
            const driver::Command sh{"/usr/bin/env", {"-i", shell, "-c", reruns[0].command}, {}};
            // The shell's own input is empty, so the event or body the fake receives has to be
            // carried by the line.
            const driver::RunRecord again = driver::run_process(sh, "");
            ASSERT_EQ(again.exit_code, 0) << reruns[0].command << "\n" << again.stderr_bytes;
            const Received want = parse_echo(original);
            const Received got = parse_echo(again.stdout_bytes);
            EXPECT_EQ(got.args, want.args) << reruns[0].command;
            EXPECT_EQ(got.input, want.input) << reruns[0].command;

            // The variables the suite set, with the home moved, and nothing
            // else but what the shell itself adds.
            std::vector<std::string> wanted_ours;
            for (const auto& entry : want.env) {
                const std::string name = name_of(entry);
                if (name != "HOME" && name != "USERPROFILE" && name != "VESK_HOME" && name != "TOVE_SESSION_ID")
                    continue;
                // Deliver sets no session id, so its first run saw ours from ForeignEnv. The rerun
                // starts from an empty environment and must not bring it back.
                if (entry == "TOVE_SESSION_ID=inherited-session") continue;  // deliver's, inherited
                std::string value = entry.substr(name.size() + 1);
                // Only the front of the value is exchanged and the rest is kept, so VESK_HOME goes
                // from the original home's .vesk to the kept home's .vesk, while a session id
                // stays as it is.
                if (value.starts_with(original_home.string()))
                    value = kept_home.string() + value.substr(original_home.string().size());
                wanted_ours.push_back(name + "=" + value);
            }
            std::vector<std::string> got_ours;
            // Shells add PWD, SHLVL and _ on their own, so they are left out. Anything else the
            // suite did not set makes the comparison fail.
            for (const auto& entry : got.env)
                if (name_of(entry) != "PWD" && name_of(entry) != "SHLVL" && name_of(entry) != "_")
                    got_ours.push_back(entry);
            EXPECT_EQ(sorted(got_ours), sorted(wanted_ours)) << reruns[0].command;
            EXPECT_EQ(reruns[0].command.find("do-not-print-me"), std::string::npos);
            EXPECT_EQ(reruns[0].command.find(original_home.string()), std::string::npos);
        }
    }
}

#ifdef _WIN32
// What cmd.exe prints when it runs `line` (cmd /d /s /c "LINE": the line as it
// is, no AutoRun), with our environment.
std::string run_in_cmd(const std::string& line, const std::filesystem::path& out_path) {
    // The TRUE makes the two handles inheritable; together with the inherit flag passed to
    // CreateProcessW it lets cmd.exe use them as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE out = ::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return "cannot open the output or NUL";
    // The first call only measures, in UTF-16 units, and the second fills the string. As the
    // length is passed explicitly, no terminating NUL is counted.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    std::wstring wide_line(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide_line.data(), size);
    wchar_t system[MAX_PATH];
    ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
    // With /s, cmd strips the first and the last quote and leaves those inside the line alone. The
    // string is not const because CreateProcessW may write to its command-line buffer.
    std::wstring command = L"cmd.exe /d /s /c \"" + wide_line + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    // Errors go to the same file as the output, so a line that cmd.exe rejects leaves its message
    // in what is returned.
    startup.hStdError = out;
    PROCESS_INFORMATION info{};
    const BOOL started =
        ::CreateProcessW(cmd.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    ::CloseHandle(out);
    ::CloseHandle(in);
    if (!started) return "cannot start cmd.exe";
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return support::read_file(out_path);
}

// A run as the failure report shows it on Windows, for a kept sandbox, run by
// cmd.exe: the fake gets the same arguments and input, and the variables the
// suite set (with the home moved), over our own, which hold other values.
TEST(Rerun, cmd_line_gives_tove_the_same_argv_variables_and_input) {
    const ForeignEnv foreign;
    const support::TempDir dir;
    const std::filesystem::path program = dir / "to ve.exe";
    std::filesystem::copy_file(built::fake_echo, program);
    const std::filesystem::path original_home = dir / "home";
    const std::filesystem::path kept_home = dir / "kept & (home) ^!";
    std::string every_byte;
    for (int c = 255; c >= 0; --c) every_byte += static_cast<char>(c);
    struct Run {
        std::string name;
        std::function<std::string(const driver::Tove&)> run;  // the fake's report
    };
    const std::vector<Run> runs{
        {"plain hook-idle",
         [](const driver::Tove& t) { return driver::run_hook(t, Hook::idle, "test-session-idle-004").stdout_text; }},
        {"session with cmd's own characters",
         [](const driver::Tove& t) { return driver::run_hook(t, Hook::check, "a&b|c<d>e^f (g)").stdout_text; }},
        {"body of every byte, arguments with spaces and a trailing backslash",
         [&](const driver::Tove& t) { return driver::deliver(t, "a b\\", "c&d", every_byte).stdout_bytes; }},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        driver::RunLog log;
        const std::string original = run.run(driver::Tove{program, original_home, std::nullopt, &log});
        const std::vector<driver::Rerun> reruns = log.reruns(kept_home);
        ASSERT_EQ(reruns.size(), 1u);
        const std::string& line = reruns[0].command;
        ASSERT_TRUE(line.starts_with("set \"")) << line;
        // The input comes from a file, since a body of every byte could not be typed into a
        // cmd.exe line.
        EXPECT_TRUE(line.ends_with(".1.stdin\"")) << line;
        const Received want = parse_echo(original);
        const Received got = parse_echo(run_in_cmd(line, dir / "cmd.out"));
        EXPECT_EQ(got.args, want.args) << line;
        EXPECT_EQ(got.input, want.input) << line;
        // Looks only for the variables that must be there, because cmd.exe runs with our whole
        // environment. For the same reason deliver's inherited session id needs no exception here:
        // the rerun inherits it too.
        for (const auto& entry : want.env) {
            const std::string name = name_of(entry);
            if (name != "HOME" && name != "USERPROFILE" && name != "VESK_HOME" && name != "TOVE_SESSION_ID") continue;
            std::string value = entry.substr(name.size() + 1);
            if (value.starts_with(original_home.string()))
                value = kept_home.string() + value.substr(original_home.string().size());
            EXPECT_NE(std::find(got.env.begin(), got.env.end(), name + "=" + value), got.env.end())
                << name << "=" << value << " is not what the rerun got; " << line;
        }
    }
}
#endif

// A run whose home was copied as it started: its command line makes a fresh
// copy of that beside it and runs tove there, so each paste starts from the
// same state whatever the one before left, and the copy it starts from stays.
TEST(Rerun, from_a_copy_of_the_start_each_paste_runs_in_a_fresh_copy_of_it) {
    const support::TempDir dir;
#ifdef _WIN32
    const std::filesystem::path program = dir / "to ve.exe";
#else
    const std::filesystem::path program = dir / "to ve";
#endif
    std::filesystem::copy_file(built::fake_echo, program);
#ifdef _WIN32
    const std::filesystem::path start = dir / "kept & (home) ^!" / "2";
    const auto paste = [&](const std::string& line) { return run_in_cmd(line, dir / "cmd.out"); };
#else
    const std::filesystem::path start = dir / "kept 'home' $x\n" / "2";
    const auto paste = [](const std::string& line) {
        return driver::run_process(driver::Command{"/usr/bin/env", {"-i", "/bin/sh", "-c", line}, {}}, "").stdout_bytes;
    };
#endif
    // The copy's place is part of what is tested: the start directory's path with .rerun added, so
    // 2 gives 2.rerun in the same parent.
    const std::filesystem::path copy = start.string() + ".rerun";
    std::filesystem::create_directories(start / ".vesk" / "tovery");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything copies it.
    std::ofstream{start / ".vesk" / "tovery" / "seen", std::ios::binary} << "as it started\n";

    driver::RunLog log;
    (void)driver::run_hook(driver::Tove{program, dir / "home", std::nullopt, &log}, Hook::check, "s-1");
    (void)driver::run_hook(driver::Tove{program, dir / "home", std::nullopt, &log}, Hook::idle, "s-1");
    // The list of starting copies goes by position: the empty path says the first run has none,
    // and start belongs to the second. That is why only the second line may name the copy.
    const std::vector<driver::Rerun> reruns = log.reruns(start.parent_path(), {{}, start});
    ASSERT_EQ(reruns.size(), 2u);
    EXPECT_EQ(reruns[0].command.find(copy.string()), std::string::npos) << "no copy for the first run";
    const std::string& line = reruns[1].command;
    // The first paste ends by leaving an extra file in the copy. The second must find it gone,
    // which shows that the copy is made anew and not merely added to.
    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE("paste " + std::to_string(time + 1));
        const Received got = parse_echo(paste(line));
        EXPECT_EQ(got.args, std::vector<std::string>{"hook-idle"}) << line;
        EXPECT_NE(std::find(got.env.begin(), got.env.end(), "HOME=" + copy.string()), got.env.end()) << line;
        EXPECT_EQ(support::read_file(copy / ".vesk" / "tovery" / "seen"), "as it started\n") << line;
        EXPECT_FALSE(std::filesystem::exists(copy / "left by the paste before")) << line;
        std::ofstream{copy / "left by the paste before"} << "x";
    }
    // The pastes ran in the copy, so the start must still hold its one file unchanged; otherwise a
    // later paste would begin from another state.
    EXPECT_EQ(support::read_file(start / ".vesk" / "tovery" / "seen"), "as it started\n");
    EXPECT_FALSE(std::filesystem::exists(start / "left by the paste before"));
}

}  // namespace
