// The seven end-to-end cases of hook_chain and the table the runner executes.
//
// Each case builds its own sandbox home, registers one agent, seeds what it
// needs, runs tove and checks what tove printed and left behind. Everything a
// case owns is released in reverse order as it returns or fails, the sandbox
// home last. The programs that run them (hook_chain, through
// suite::run_hook_chain in suite/main.cpp, and bench_floor) reach them through
// suite/cases.hpp.

#include "suite/cases.hpp"

#include "driver/run_log.hpp"
#include "driver/tove.hpp"
#include "fixtures/files.hpp"
#include "fixtures/perch.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/spool.hpp"
#include "fixtures/tree.hpp"
#include "live/registry.hpp"
#include "runner/check.hpp"
#include "runner/note.hpp"
#include "text/visible.hpp"
#include "text/white_space.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using driver::run_hook_check;
using driver::run_hook_idle;
using fixtures::create_agent;
using fixtures::Path;

// What a case's output holds goes to the runner's capture of the case, shown
// when the case fails (or as it happens, with --nocapture).
void say(std::string_view text) { std::cout << text << std::flush; }

// What a text check got, after its fixed message: the text itself, as the
// message has always ended, then on a line of its own its length and the
// text with what cannot be seen escaped; an empty text, a lone line feed and
// a byte-order mark would otherwise all show as nothing.
std::string got(const std::string& text) {
    return text + (text.ends_with('\n') ? "" : "\n") + "  got (" + text::byte_count(text.size()) +
           "): " + text::visible(text);
}

// One case as it runs: its sandbox home, made before the case's body starts,
// and the log of the tove runs it starts. With --keep-failed, the sandbox is
// copied as each run finds it, so that a kept one shows what each run started
// from and its rerun command starts there.
class Case {
public:
    Case(const suite::Settings& settings, fixtures::SandboxHome home)
        : settings_(settings), home_(std::move(home)), log_(say, runner::note, watch()) {}
    // The log's watch holds this case.
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    const fs::path& home() const noexcept { return home_.path(); }

    // The tove every run of the case starts: the one under test, in the case's
    // sandbox, with the run time limit of --timeout, told to the case's log.
    driver::Tove tove() { return {settings_.tove, home_.path(), settings_.run_time_limit, &log_}; }

    // Says what a failed case leaves behind: what the sandbox held, where it
    // was kept (--keep-failed), and the command line of each of its tove runs,
    // aimed at a fresh copy of what each run started from where the sandbox
    // was kept, else at the kept sandbox, or at the original paths when it is
    // gone.
    void tell_failure(const std::string& name) noexcept {
        try {
            // A case the run's interruption cut short did not fail: nothing
            // of it is kept, whatever --keep-failed says.
            const bool cut_short = live::interrupted(live::hold());
            const auto& keep = settings_.keep_failed;
            const auto left = home_.leave_failed(keep && !cut_short ? &*keep : nullptr, name);
            say(left.report);
            const auto reruns = log_.reruns(left.kept_in.value_or(home_.path()), left.starts);
            if (reruns.empty()) return;
            const bool from_starts = std::any_of(left.starts.begin(), left.starts.end(),
                                                 [](const fs::path& start) { return !start.empty(); });
            std::string text =
                from_starts ? "to run tove again by hand as the case ran it, each run in a fresh copy of what it "
                              "started from (" +
                                  (*left.kept_in / fixtures::start_copies_name).string() + "/N, copied to N.rerun):\n"
                : left.kept_in ? "to run tove again by hand as the case ran it, in the kept sandbox:\n"
                : cut_short    ? "to run tove again by hand as the case ran it (the run was interrupted, "
                                 "so its sandbox is removed):\n"
                : keep         ? "to run tove again by hand as the case ran it (its sandbox was removed):\n"
                               : "to run tove again by hand as the case ran it (its sandbox was removed; "
                                 "--keep-failed DIR keeps it):\n";
            for (const auto& rerun : reruns) text += "  " + rerun.label + ":\n" + rerun.command + '\n';
            say(text);
        } catch (...) {
            // The failure itself is what the runner reports; this only adds to it.
        }
    }

private:
    // What each run changed in the sandbox, for its record: the sandbox as the
    // run starts, held against the sandbox as it ends; with --keep-failed, a
    // copy of it as the run starts, for the run's rerun line.
    driver::RunLog::Watch watch() {
        return {[this](std::size_t run) {
                    if (settings_.keep_failed) home_.copy_start(run);
                    before_run_ = fixtures::tree_state(home_.path());
                },
                [this] { return fixtures::tree_changes(before_run_, fixtures::tree_state(home_.path())); }};
    }

    const suite::Settings& settings_;
    fixtures::SandboxHome home_;
    fixtures::TreeState before_run_;
    driver::RunLog log_;
};

// A case's body, with where it is written (NAME_at), for the reports that
// point tools at a case (the JSON stream's source_path and start_line).
#define HOOK_CHAIN_CASE(name, ...)                                              \
    constexpr std::source_location name##_at = std::source_location::current(); \
    void name(__VA_ARGS__)

HOOK_CHAIN_CASE(hook_check_no_messages_returns_empty, Case& c) {
    create_agent(c.home(), "empty-agent", "test-session-empty-001");

    const auto out = run_hook_check(c.tove(), "test-session-empty-001");
    CHECK_EQ_MSG(out.exit_code, 0, "hook-check should always exit 0");
    CHECK_MSG(text::trim_white_space(out.stdout_text).empty(),
              "hook-check with no messages should produce empty stdout, got: " + got(out.stdout_text));
}

HOOK_CHAIN_CASE(hook_check_drains_pending_message, Case& c) {
    const Path perch{create_agent(c.home(), "msg-agent", "test-session-msg-002")};
    const fs::path spool_path = perch.path() / "spool.db";
    {
        fixtures::SpoolDb seed{spool_path};
        seed.create_table();
        seed.seed_message("friend", "Hello from integration test", 0, 0);
    }  // closed before tove runs: it must find the row committed and the file unlocked
    perch.join(".has-messages").write("");

    const auto out = run_hook_check(c.tove(), "test-session-msg-002");
    CHECK_EQ_MSG(out.exit_code, 0, "hook-check should always exit 0");
    CHECK_MSG(out.stdout_text.find("hookSpecificOutput") != std::string::npos,
              "hook-check should output hookSpecificOutput JSON, got: " + got(out.stdout_text));
    CHECK_MSG(out.stdout_text.find("Hello from integration test") != std::string::npos,
              "hook-check should include message body in output, got: " + got(out.stdout_text));
    CHECK_MSG(out.stdout_text.find("tove_messages") != std::string::npos,
              "hook-check should wrap messages in tove_messages XML, got: " + got(out.stdout_text));
    CHECK_MSG(!perch.join(".has-messages").exists(), ".has-messages sentinel should be cleared after hook-check drain");

    fixtures::SpoolDb spool{spool_path, fixtures::SpoolOpen::existing};
    CHECK_EQ_MSG(spool.delivered_count(), 1, "spool message should be marked delivered after hook-check");
    CHECK_EQ_MSG(spool.pending_count(), 0, "no pending messages should remain after hook-check");
}

HOOK_CHAIN_CASE(hook_check_clears_idle_ready, Case& c) {
    const Path perch{create_agent(c.home(), "idle-agent", "test-session-idle-003")};
    perch.join(".idle-ready").write("");
    CHECK(perch.join(".idle-ready").exists());

    const auto out = run_hook_check(c.tove(), "test-session-idle-003");
    CHECK_EQ(out.exit_code, 0);
    CHECK_MSG(!perch.join(".idle-ready").exists(), ".idle-ready should be cleared by hook-check (agent is busy)");
}

HOOK_CHAIN_CASE(hook_idle_sets_idle_ready, Case& c) {
    const Path perch{create_agent(c.home(), "idle-set-agent", "test-session-idle-004")};
    CHECK(!perch.join(".idle-ready").exists());

    const auto out = run_hook_idle(c.tove(), "test-session-idle-004");
    CHECK_EQ_MSG(out.exit_code, 0, "hook-idle should always exit 0");
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set by hook-idle");
}

HOOK_CHAIN_CASE(hook_idle_leaves_messages_for_poll, Case& c) {
    const Path perch{create_agent(c.home(), "idle-drain-agent", "test-session-idle-drain-005")};
    const Path inbox = perch.join("inbox");
    inbox.join(fixtures::nanoseconds_since_epoch() + "-99999.msg")
        .write("__REPLY_TO__:late-sender\nLate message for idle drain");

    const auto out = run_hook_idle(c.tove(), "test-session-idle-drain-005");
    CHECK_EQ(out.exit_code, 0);
    CHECK_MSG(out.stdout_text.empty(),
              "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: " + got(out.stdout_text));
    CHECK_EQ_MSG(inbox.count_entries(), std::size_t{1}, "inbox message should remain for poll to deliver");
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set after hook-idle completes");
}

HOOK_CHAIN_CASE(session_cache_populated_on_lookup, Case& c) {
    create_agent(c.home(), "cache-agent", "test-session-cache-006");
    const Path cache{c.home() / ".vesk" / "tovery" / ".session-cache"};
    CHECK_MSG(!cache.exists(), "session cache should not pre-exist");

    const auto out = run_hook_check(c.tove(), "test-session-cache-006");
    CHECK_EQ(out.exit_code, 0);
    CHECK_MSG(cache.exists(), "session cache should be populated after hook-check lookup");
    const std::string text = cache.read_utf8();
    CHECK_MSG(text.find("test-session-cache-006") != std::string::npos,
              "session cache should contain the session_id, got: " + got(text));
    CHECK_MSG(text.find("cache-agent") != std::string::npos,
              "session cache should map session_id to tove_id, got: " + got(text));
}

HOOK_CHAIN_CASE(full_hook_chain_deliver_check_idle, Case& c) {
    const Path perch{create_agent(c.home(), "chain-agent", "test-session-chain-007")};

    const auto delivered = driver::deliver(c.tove(), "chain-agent", "test-sender", "Chain test message\n");
    CHECK_EQ_MSG(delivered.exit_code, 0, "deliver should exit 0, stderr: " + delivered.stderr_text());
    CHECK_MSG(perch.join(".has-messages").exists(), ".has-messages should be set after deliver");

    const auto check = run_hook_check(c.tove(), "test-session-chain-007");
    CHECK_EQ(check.exit_code, 0);
    CHECK_MSG(check.stdout_text.find("Chain test message") != std::string::npos,
              "hook-check should output the delivered message, got: " + got(check.stdout_text));
    CHECK(!perch.join(".has-messages").exists());
    CHECK(!perch.join(".idle-ready").exists());

    const auto idle = run_hook_idle(c.tove(), "test-session-chain-007");
    CHECK_EQ(idle.exit_code, 0);
    CHECK_MSG(idle.stdout_text.find("Chain test message") == std::string::npos,
              "hook-idle should NOT re-output already drained messages");
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set after hook-idle");
}

#undef HOOK_CHAIN_CASE

using CaseBody = void (*)(Case&);

struct Body {
    std::string_view name;
    CaseBody run;
    std::source_location where;
};

// Held in ascending byte order of the names; the runner runs them in this order.
constexpr std::array<Body, 7> bodies{{
    {"full_hook_chain_deliver_check_idle", full_hook_chain_deliver_check_idle, full_hook_chain_deliver_check_idle_at},
    {"hook_check_clears_idle_ready", hook_check_clears_idle_ready, hook_check_clears_idle_ready_at},
    {"hook_check_drains_pending_message", hook_check_drains_pending_message, hook_check_drains_pending_message_at},
    {"hook_check_no_messages_returns_empty", hook_check_no_messages_returns_empty,
     hook_check_no_messages_returns_empty_at},
    {"hook_idle_leaves_messages_for_poll", hook_idle_leaves_messages_for_poll, hook_idle_leaves_messages_for_poll_at},
    {"hook_idle_sets_idle_ready", hook_idle_sets_idle_ready, hook_idle_sets_idle_ready_at},
    {"session_cache_populated_on_lookup", session_cache_populated_on_lookup, session_cache_populated_on_lookup_at},
}};

// The last line of a failed case's report: where the contract document says
// what the case checks and what it leaves to tove (its heading is the case's
// name).
void point_to_contract(std::string_view name) noexcept {
    try {
        say("see docs/contract.md#" + std::string(name) + "\n");
    } catch (...) {
        // As in tell_failure: the failure is reported without it.
    }
}

// Runs one case in a new sandbox home; when it fails, says what it left
// behind before the failure leaves for the runner, and before the sandbox
// goes with the case.
void run_case(std::string_view name, CaseBody body, const suite::Settings& settings) {
    Case c{settings, fixtures::setup_home(settings.tove)};
    try {
        body(c);
    } catch (...) {
        c.tell_failure(std::string(name));
        point_to_contract(name);
        throw;
    }
}

}  // namespace

namespace suite {

std::vector<runner::Case> cases(const Settings& settings) {
    std::vector<runner::Case> table;
    table.reserve(bodies.size());
    for (const auto& [name, body, where] : bodies)
        table.push_back({name, [name, body, &settings] { run_case(name, body, settings); }, where});
    return table;
}

}  // namespace suite
