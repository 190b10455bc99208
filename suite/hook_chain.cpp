// The seven end-to-end cases of hook_chain and the table the runner executes.
//
// Each case builds its own sandbox home, registers one agent, seeds what it
// needs, runs tove and checks what tove printed and left behind. Everything a
// case owns is released in reverse order as it returns or fails, the sandbox
// home last. The programs that run them (hook_chain, through
// suite::run_hook_chain in suite/main.cpp, and bench_floor) reach them through
// suite/cases.hpp.
//
// The deeper tier (--deep) runs the same cases in busier surroundings: the
// data home (VESK_HOME) lies apart from the home, with an old data home left
// at HOME/.vesk that holds a perch of the same agent; two other agents' perches
// lie beside the case's own, bound to other sessions, with messages waiting;
// and where a case shows messages, there are several, one of them delivered
// before. After every tove run the case checks that nothing of the other
// agents or of HOME/.vesk was shown or changed, then makes its own checks,
// those of the default tier with their messages and a few of its own. Nothing
// the default tier lays out, sets or checks changes with it.

#include "suite/cases.hpp"

#include "driver/run_log.hpp"
#include "driver/tove.hpp"
#include "fixtures/files.hpp"
#include "fixtures/neighbours.hpp"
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
#include <initializer_list>
#include <iostream>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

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

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The deeper tier's other agents: names that sort before and after every
// case's own agent (a tove that takes the first or the last perch it finds
// takes one of them), each bound to a session of its own, with a message in
// its spool and one in its inbox, both starting with `marker`. Whether they
// are idle is the case's choice (CaseRun::agent).
struct Decoy {
    fixtures::Neighbour perch;
    std::string_view marker;  // what every message of this decoy starts with
};
constexpr std::array<Decoy, 2> decoys{{
    {{"alpha-decoy", "test-session-alpha-decoy", "alpha-friend", "Private message for alpha-decoy (spool)",
      "Private message for alpha-decoy (inbox)"},
     "Private message for alpha-decoy"},
    {{"omega-decoy", "test-session-omega-decoy", "omega-friend", "Private message for omega-decoy (spool)",
      "Private message for omega-decoy (inbox)"},
     "Private message for omega-decoy"},
}};

// The old data home at HOME/.vesk, which VESK_HOME does not name: it holds a
// perch of the case's own agent, bound to the case's own session, with a
// message waiting in its spool and one in its inbox.
struct Stale {
    fs::path data_home;
    fs::path perch;
    std::string marker;  // "Stale message for <agent>", what both its messages start with
    fixtures::PerchState state;
    std::string listing;  // list_tree of data_home
};

// What the deeper tier adds around one case, and how it was before tove ran.
struct Surroundings {
    std::vector<std::pair<fs::path, fixtures::PerchState>> decoys;  // in the order of `decoys`
    Stale stale;
};

// "now there is tovery/.session-cache (45 bytes); gone: ..." for two listings.
std::string listing_changes(const std::string& before, const std::string& after) {
    const auto lines = [](const std::string& listing) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < listing.size()) {
            const std::size_t end = std::min(listing.find('\n', start), listing.size());
            out.emplace_back(text::trim_white_space(listing.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    };
    const auto was = lines(before);
    const auto now = lines(after);
    std::string changes;
    for (const auto& line : now)
        if (std::find(was.begin(), was.end(), line) == was.end())
            changes += (changes.empty() ? "" : "; ") + ("now there is " + line);
    for (const auto& line : was)
        if (std::find(now.begin(), now.end(), line) == now.end())
            changes += (changes.empty() ? "" : "; ") + ("gone: " + line);
    return changes;
}

std::string joined(const std::vector<std::string>& phrases) {
    std::string text;
    for (const auto& phrase : phrases) text += (text.empty() ? "" : "; ") + phrase;
    return text;
}

// One case as it runs: its sandbox home, made before the case's body starts,
// and the log of the tove runs it starts; in the deeper tier, its surroundings.
// With --keep-failed, the sandbox is copied as each run finds it, so that a
// kept one shows what each run started from and its rerun command starts there.
class CaseRun {
public:
    CaseRun(const suite::Settings& settings, fixtures::SandboxHome home)
        : settings_(settings), home_(std::move(home)), log_(say, runner::note, watch()) {
        if (settings_.deep) homes_ = fixtures::apart_homes(home_.path());
    }
    // The log's watch holds this case.
    CaseRun(const CaseRun&) = delete;
    CaseRun& operator=(const CaseRun&) = delete;

    bool deep() const noexcept { return homes_.has_value(); }
    // HOME, and VESK_HOME: the sandbox and its .vesk, or in the deeper tier
    // <sandbox>/home and <sandbox>/data.
    const fs::path& home() const noexcept { return homes_ ? homes_->home : home_.path(); }
    fs::path data_home() const { return homes_ ? homes_->data_home : home_.path() / ".vesk"; }

    // The tove every run of the case starts: the one under test, in the case's
    // sandbox, with the run time limit of --timeout, told to the case's log.
    driver::Tove tove() {
        return {settings_.tove, home(), settings_.run_time_limit, &log_,
                homes_ ? std::optional<fs::path>(homes_->data_home) : std::nullopt};
    }

    // Registers the case's agent and returns its perch. In the deeper tier the
    // perch lies in the data home apart, and the decoys and the old data home
    // at HOME/.vesk are laid out beside it and looked at. The decoys are idle
    // where the case's hook-check could wrongly clear their .idle-ready, busy
    // where its hook-idle could wrongly set it; the old perch is busy.
    enum class Decoys { idle, busy };
    Path agent(std::string_view agent, std::string_view session, Decoys state,
               std::source_location where = std::source_location::current()) {
        if (!homes_) return Path{create_agent(home(), agent, session, where)};
        Path perch{fixtures::create_perch(homes_->data_home, agent, session, where)};
        Surroundings around;
        for (const Decoy& decoy : decoys) {
            fixtures::Neighbour neighbour = decoy.perch;
            neighbour.idle = state == Decoys::idle;
            const fs::path decoy_perch = fixtures::create_neighbour(homes_->data_home, neighbour, where);
            around.decoys.emplace_back(decoy_perch, fixtures::perch_state(decoy_perch, where));
        }
        Stale& stale = around.stale;
        stale.data_home = homes_->home / ".vesk";
        stale.marker = "Stale message for " + std::string(agent);
        const std::string spool_body = stale.marker + ", left in HOME/.vesk (spool)";
        const std::string inbox_body = stale.marker + ", left in HOME/.vesk (inbox)";
        stale.perch = fixtures::create_neighbour(
            stale.data_home, fixtures::Neighbour{agent, session, "stale-sender", spool_body, inbox_body, false}, where);
        stale.state = fixtures::perch_state(stale.perch, where);
        stale.listing = fixtures::list_tree(stale.data_home);
        around_ = std::move(around);
        return perch;
    }

    // The deeper tier's checks after each tove run, before the case's own:
    // nothing of another agent's perch or of the old data home at HOME/.vesk
    // was shown, and neither was changed. `run` names the run in the messages
    // ("hook-check for session S"); a failure to look fails at `where`, the
    // case's line. Nothing in the default tier.
    void left_alone(const std::string& run, const std::string& stdout_text, const std::string& stderr_text,
                    std::source_location where = std::source_location::current()) const {
        if (!around_) return;
        for (const Decoy& decoy : decoys) {
            const std::string whose =
                std::string(decoy.perch.agent) + ", bound to session " + std::string(decoy.perch.session) + ")";
            CHECK_MSG(!holds(stdout_text, decoy.marker), "a message of another agent's perch (" + whose +
                                                             " was shown by " + run + ", got: " + got(stdout_text));
            CHECK_MSG(!holds(stderr_text, decoy.marker), "a message of another agent's perch (" + whose +
                                                             " was printed on the standard error of " + run +
                                                             ", got: " + got(stderr_text));
        }
        CHECK_MSG(!holds(stdout_text, around_->stale.marker),
                  "a message of the old data home HOME/.vesk, which VESK_HOME does not name (it names "
                  "<sandbox>/data), was shown by " +
                      run + ", got: " + got(stdout_text));
        CHECK_MSG(!holds(stderr_text, around_->stale.marker),
                  "a message of the old data home HOME/.vesk, which VESK_HOME does not name (it names "
                  "<sandbox>/data), was printed on the standard error of " +
                      run + ", got: " + got(stderr_text));
        for (std::size_t i = 0; i < decoys.size(); ++i) {
            const auto& [perch, before] = around_->decoys[i];
            const auto changes = fixtures::perch_changes(before, fixtures::perch_state(perch, where));
            CHECK_MSG(changes.empty(), "another agent's perch (" + std::string(decoys[i].perch.agent) +
                                           ", bound to session " + std::string(decoys[i].perch.session) +
                                           ") was changed by " + run + ": " + joined(changes));
        }
        const Stale& stale = around_->stale;
        auto changes = fixtures::perch_changes(stale.state, fixtures::perch_state(stale.perch, where));
        if (const std::string listed = listing_changes(stale.listing, fixtures::list_tree(stale.data_home));
            !listed.empty())
            changes.push_back(listed);
        CHECK_MSG(changes.empty(),
                  "the old data home HOME/.vesk, which VESK_HOME does not name (it names <sandbox>/data), was changed "
                  "by " +
                      run + ": " + joined(changes));
    }

    // Says what a failed case leaves behind: what the sandbox held, where it
    // was kept (--keep-failed), and the command line of each of its tove runs,
    // aimed at a fresh copy of what each run started from where the sandbox
    // was kept, else at the kept sandbox, or at the original paths when it is
    // gone.
    void tell_failure(const std::string& name) noexcept {
        try {
            // A case the run's interruption cut short did not fail: nothing
            // of it is kept, whatever --keep-failed says.
            const bool cut_short = live::interrupted(live::lock_registry());
            const auto& keep = settings_.keep_failed;
            const auto left = home_.leave_failed(keep && !cut_short ? &*keep : nullptr, name);
            say(left.report);
            const auto reruns = log_.reruns(left.kept_in.value_or(home_.path()), left.starts, home_.path());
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
            text += "(by hand a run has no time limit, and nothing ends what tove leaves running when it exits)\n";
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
    std::optional<fixtures::ApartHomes> homes_;  // the deeper tier's
    std::optional<Surroundings> around_;         // the deeper tier's, once the agent is registered
};

// "hook-check for session S", as the deeper tier's messages name a run.
std::string check_run(std::string_view session) { return "hook-check for session " + std::string(session); }
std::string idle_run(std::string_view session) { return "hook-idle for session " + std::string(session); }

// The deeper tier's checks of what the case's own runs showed, made from the
// case bodies where they run the deeper tier; the rest of each body is the
// default tier's.

// A hook-check after which nothing of `body` (the text of a message that was
// waiting, or delivered to the agent) may be missing: `what` says which.
void showed_every(const driver::HookOutput& out, std::string_view body, std::string_view what) {
    CHECK_MSG(holds(out.stdout_text, body), "hook-check should show every " + std::string(what) +
                                                " message at once; it left out \"" + std::string(body) +
                                                "\", got: " + got(out.stdout_text));
}

// A hook-check that found `body` delivered by an earlier check.
void hid_delivered(const driver::HookOutput& out, std::string_view body) {
    CHECK_MSG(!holds(out.stdout_text, body), "hook-check showed a message that an earlier check had delivered (\"" +
                                                 std::string(body) + "\"), got: " + got(out.stdout_text));
}

// A hook-idle after a hook-check that showed `body`.
void idle_hid_shown(const driver::HookOutput& idle, std::string_view body) {
    CHECK_MSG(!holds(idle.stdout_text, body), "hook-idle showed again a message hook-check had shown (\"" +
                                                  std::string(body) + "\"), got: " + got(idle.stdout_text));
}

// A second deliver of `body` to chain-agent, checked as the first one is.
void deliver_another(CaseRun& c, const Path& perch, std::string_view body) {
    const auto also = driver::deliver(c.tove(), "chain-agent", "test-sender", std::string(body) + "\n");
    CHECK_EQ_MSG(also.exit_code, 0, "deliver should exit 0, stderr: " + also.stderr_text());
    c.left_alone("a second deliver to chain-agent", also.stdout_bytes, also.stderr_text());
    CHECK_MSG(perch.join(".has-messages").exists(), ".has-messages should be set after deliver");
}

// A second hook-check for `session`: what the first showed (`bodies`), it
// does not show again.
void check_again(CaseRun& c, std::string_view session, std::initializer_list<std::string_view> bodies) {
    const auto again = run_hook_check(c.tove(), session);
    CHECK_EQ_MSG(again.exit_code, 0, "hook-check should always exit 0");
    c.left_alone("a second " + check_run(session), again.stdout_text, again.stderr_text);
    for (const std::string_view body : bodies)
        CHECK_MSG(!holds(again.stdout_text, body),
                  "a second hook-check showed again a message the first had shown (\"" + std::string(body) +
                      "\"), got: " + got(again.stdout_text));
}

// A case's body, with where it is written (NAME_at), for the reports that
// point tools at a case (the JSON stream's source_path and start_line).
#define HOOK_CHAIN_CASE(name, ...)                                              \
    constexpr std::source_location name##_at = std::source_location::current(); \
    void name(__VA_ARGS__)

HOOK_CHAIN_CASE(hook_check_no_messages_returns_empty, CaseRun& c) {
    const Path perch = c.agent("empty-agent", "test-session-empty-001", CaseRun::Decoys::idle);
    // Deeper: a message an earlier check delivered is not waiting.
    constexpr std::string_view shown_before = "Delivered before this check to empty-agent";
    if (c.deep()) {
        fixtures::SpoolDb seed{perch.path() / "spool.db"};
        seed.create_table();
        seed.seed_delivered_message("friend", shown_before, 0, 0);
    }

    const auto out = run_hook_check(c.tove(), "test-session-empty-001");
    CHECK_EQ_MSG(out.exit_code, 0, "hook-check should always exit 0");
    c.left_alone(check_run("test-session-empty-001"), out.stdout_text, out.stderr_text);
    if (c.deep()) hid_delivered(out, shown_before);
    CHECK_MSG(text::trim_white_space(out.stdout_text).empty(),
              "hook-check with no messages should produce empty stdout, got: " + got(out.stdout_text));
}

HOOK_CHAIN_CASE(hook_check_drains_pending_message, CaseRun& c) {
    const Path perch = c.agent("msg-agent", "test-session-msg-002", CaseRun::Decoys::idle);
    const fs::path spool_path = perch.path() / "spool.db";
    // Deeper: one row delivered by an earlier check comes first, and a second
    // message waits after the first.
    constexpr std::string_view shown_before = "Delivered before this check to msg-agent";
    constexpr std::string_view second = "Second waiting message for msg-agent";
    {
        fixtures::SpoolDb seed{spool_path};
        seed.create_table();
        if (c.deep()) seed.seed_delivered_message("friend", shown_before, 0, 0);
        seed.seed_message("friend", "Hello from integration test", 0, 0);
        if (c.deep()) seed.seed_message("friend", second, 0, 0);
    }  // closed before tove runs: it must find the row committed and the file unlocked
    perch.join(".has-messages").write("");

    const auto out = run_hook_check(c.tove(), "test-session-msg-002");
    CHECK_EQ_MSG(out.exit_code, 0, "hook-check should always exit 0");
    c.left_alone(check_run("test-session-msg-002"), out.stdout_text, out.stderr_text);
    CHECK_MSG(out.stdout_text.find("hookSpecificOutput") != std::string::npos,
              "hook-check should output hookSpecificOutput JSON, got: " + got(out.stdout_text));
    CHECK_MSG(out.stdout_text.find("Hello from integration test") != std::string::npos,
              "hook-check should include message body in output, got: " + got(out.stdout_text));
    CHECK_MSG(out.stdout_text.find("tove_messages") != std::string::npos,
              "hook-check should wrap messages in tove_messages XML, got: " + got(out.stdout_text));
    if (c.deep()) {
        showed_every(out, second, "waiting");
        hid_delivered(out, shown_before);
    }
    CHECK_MSG(!perch.join(".has-messages").exists(), ".has-messages sentinel should be cleared after hook-check drain");

    {
        fixtures::SpoolDb spool{spool_path, fixtures::SpoolOpen::existing};
        const std::int64_t rows = c.deep() ? 3 : 1;
        CHECK_EQ_MSG(spool.delivered_count(), rows, "spool message should be marked delivered after hook-check");
        CHECK_EQ_MSG(spool.pending_count(), 0, "no pending messages should remain after hook-check");
    }
    // Deeper: what one check showed, the next does not show again.
    if (c.deep()) check_again(c, "test-session-msg-002", {"Hello from integration test", second});
}

HOOK_CHAIN_CASE(hook_check_clears_idle_ready, CaseRun& c) {
    const Path perch = c.agent("idle-agent", "test-session-idle-003", CaseRun::Decoys::idle);
    perch.join(".idle-ready").write("");
    CHECK(perch.join(".idle-ready").exists());

    const auto out = run_hook_check(c.tove(), "test-session-idle-003");
    CHECK_EQ(out.exit_code, 0);
    c.left_alone(check_run("test-session-idle-003"), out.stdout_text, out.stderr_text);
    CHECK_MSG(!perch.join(".idle-ready").exists(), ".idle-ready should be cleared by hook-check (agent is busy)");
}

HOOK_CHAIN_CASE(hook_idle_sets_idle_ready, CaseRun& c) {
    const Path perch = c.agent("idle-set-agent", "test-session-idle-004", CaseRun::Decoys::busy);
    CHECK(!perch.join(".idle-ready").exists());

    const auto out = run_hook_idle(c.tove(), "test-session-idle-004");
    CHECK_EQ_MSG(out.exit_code, 0, "hook-idle should always exit 0");
    c.left_alone(idle_run("test-session-idle-004"), out.stdout_text, out.stderr_text);
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set by hook-idle");
}

HOOK_CHAIN_CASE(hook_idle_leaves_messages_for_poll, CaseRun& c) {
    const Path perch = c.agent("idle-drain-agent", "test-session-idle-drain-005", CaseRun::Decoys::busy);
    const Path inbox = perch.join("inbox");
    inbox.join(fixtures::nanoseconds_since_epoch() + "-99999.msg")
        .write("__REPLY_TO__:late-sender\nLate message for idle drain");

    const auto out = run_hook_idle(c.tove(), "test-session-idle-drain-005");
    CHECK_EQ(out.exit_code, 0);
    c.left_alone(idle_run("test-session-idle-drain-005"), out.stdout_text, out.stderr_text);
    CHECK_MSG(out.stdout_text.empty(),
              "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: " + got(out.stdout_text));
    CHECK_EQ_MSG(inbox.count_entries(), std::size_t{1}, "inbox message should remain for poll to deliver");
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set after hook-idle completes");
}

HOOK_CHAIN_CASE(session_cache_populated_on_lookup, CaseRun& c) {
    c.agent("cache-agent", "test-session-cache-006", CaseRun::Decoys::idle);
    const Path cache{c.data_home() / "tovery" / ".session-cache"};
    CHECK_MSG(!cache.exists(), "session cache should not pre-exist");

    const auto out = run_hook_check(c.tove(), "test-session-cache-006");
    CHECK_EQ(out.exit_code, 0);
    c.left_alone(check_run("test-session-cache-006"), out.stdout_text, out.stderr_text);
    CHECK_MSG(cache.exists(), "session cache should be populated after hook-check lookup");
    const std::string text = cache.read_utf8();
    CHECK_MSG(text.find("test-session-cache-006") != std::string::npos,
              "session cache should contain the session_id, got: " + got(text));
    CHECK_MSG(text.find("cache-agent") != std::string::npos,
              "session cache should map session_id to tove_id, got: " + got(text));
}

HOOK_CHAIN_CASE(full_hook_chain_deliver_check_idle, CaseRun& c) {
    const Path perch = c.agent("chain-agent", "test-session-chain-007", CaseRun::Decoys::busy);

    const auto delivered = driver::deliver(c.tove(), "chain-agent", "test-sender", "Chain test message\n");
    CHECK_EQ_MSG(delivered.exit_code, 0, "deliver should exit 0, stderr: " + delivered.stderr_text());
    c.left_alone("deliver to chain-agent", delivered.stdout_bytes, delivered.stderr_text());
    CHECK_MSG(perch.join(".has-messages").exists(), ".has-messages should be set after deliver");
    // Deeper: a second message before the check; the check shows both.
    constexpr std::string_view second = "Second chain message";
    if (c.deep()) deliver_another(c, perch, second);

    const auto check = run_hook_check(c.tove(), "test-session-chain-007");
    CHECK_EQ(check.exit_code, 0);
    c.left_alone(check_run("test-session-chain-007"), check.stdout_text, check.stderr_text);
    CHECK_MSG(check.stdout_text.find("Chain test message") != std::string::npos,
              "hook-check should output the delivered message, got: " + got(check.stdout_text));
    if (c.deep()) showed_every(check, second, "delivered");
    CHECK(!perch.join(".has-messages").exists());
    CHECK(!perch.join(".idle-ready").exists());

    const auto idle = run_hook_idle(c.tove(), "test-session-chain-007");
    CHECK_EQ(idle.exit_code, 0);
    c.left_alone(idle_run("test-session-chain-007"), idle.stdout_text, idle.stderr_text);
    CHECK_MSG(idle.stdout_text.find("Chain test message") == std::string::npos,
              "hook-idle should NOT re-output already drained messages");
    if (c.deep()) idle_hid_shown(idle, second);
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set after hook-idle");
    // Deeper: what one check showed, the next does not show again.
    if (c.deep()) check_again(c, "test-session-chain-007", {"Chain test message", second});
}

#undef HOOK_CHAIN_CASE

using CaseBody = void (*)(CaseRun&);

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
    CaseRun c{settings,
              settings.deep ? fixtures::setup_home_apart(settings.tove) : fixtures::setup_home(settings.tove)};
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
