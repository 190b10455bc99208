// --keep-failed DIR: the whole suite, run against a tove with one fault, keeps
// the failed case's sandbox home in DIR/<case> and removes every other one; a
// directory it did not make itself is never replaced, suites at once never
// replace each other's, a sandbox that cannot be marked as kept never stands
// in the way of a later run, and a copy across file systems never follows a
// link, keeps holes and leaves out, whole, what does not fit.

#include "os/clock.hpp"
#include "support/built.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/launch.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::ChildResult;
using support::EnvChanges;
using support::run_child;
using support::TempDir;

constexpr const char* set_case = "hook_idle_sets_idle_ready";
constexpr const char* inbox_case = "hook_idle_leaves_messages_for_poll";
constexpr const char* chain_case = "full_hook_chain_deliver_check_idle";

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) names.push_back(entry.path().filename().string());
    return names;
}

void write(const fs::path& path, const std::string& text) { std::ofstream{path} << text; }

// The environment of a suite against a tove whose hook-idle forgets
// .idle-ready for one agent, so exactly one case fails, with `fault` changing
// that; its sandboxes go into `tmp`.
EnvChanges forgetful_env(const fs::path& tmp, const EnvChanges& fault) {
    EnvChanges env{{"TMPDIR", tmp.string()},
                   {"HOOK_CHAIN_TEST_THREADS", std::nullopt},
                   {"HOOK_CHAIN_FAULT", "hook-idle:remove"},
                   {"HOOK_CHAIN_FAULT_TEXT", ".idle-ready"},
                   {"HOOK_CHAIN_FAULT_AGENT", "idle-set-agent"},
                   {"HOOK_CHAIN_FAULT_WITH", std::nullopt},
                   {"HOOK_CHAIN_FAULT_BARRIER", std::nullopt}};
    for (const auto& change : fault) {
        for (auto& set : env)
            if (set.first == change.first) set.second = change.second;
    }
    return env;
}

std::vector<std::string> forgetful_args(const fs::path& keep_dir, const std::vector<std::string>& filters) {
    std::vector<std::string> args{"--color", "never", "--keep-failed", keep_dir.string()};
    args.insert(args.end(), filters.begin(), filters.end());
    return args;
}

ChildResult run_forgetful(const fs::path& tmp, const fs::path& keep_dir, const EnvChanges& fault = {},
                          const std::vector<std::string>& filters = {}) {
    return run_child(built::faulty, forgetful_args(keep_dir, filters), forgetful_env(tmp, fault));
}

// A run that begins (its process made) within the same clock tick as an
// earlier keep cannot tell that keep from one made after it began, and so
// never replaces it (see KeepDirectory): a test of replacing lets a tick go
// by first. Linux counts a process's start in ticks of 1/CLK_TCK seconds.
void let_a_clock_tick_pass() {
    const long per_second = ::sysconf(_SC_CLK_TCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 / (per_second > 0 ? per_second : 100)));
}

// The forgetful suite started and left running, its standard output going to
// `out`; `held`: it stops itself (SIGSTOP) before hook_chain runs, as a
// process that is made but slow to start, and goes on at SIGCONT.
pid_t start_forgetful(const fs::path& tmp, const fs::path& keep_dir, const EnvChanges& fault,
                      const std::vector<std::string>& filters, const fs::path& out, bool held,
                      std::vector<std::thread>& copiers) {
    support::Launch launch;
    const EnvChanges env = forgetful_env(tmp, fault);
    for (const auto& [name, value] : env)
        if (value) launch.env.emplace_back(name, *value);
    launch.drop_inherited = [env](std::string_view name) {
        return std::any_of(env.begin(), env.end(), [&](const auto& change) { return change.first == name; });
    };
    std::vector<std::string> args = forgetful_args(keep_dir, filters);
    if (held) {
        launch.program = "/bin/sh";
        launch.args = {"-c", R"(kill -STOP $$ && exec "$0" "$@")", built::faulty};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
    } else {
        launch.program = built::faulty;
        launch.args = std::move(args);
    }
    launch.stdout_path = out;
    launch.stderr_path = out.string() + ".err";
    return support::start(launch, copiers);
}

// Each of the suites (their pids and reports) claims one name of its own in
// `kept`, what its report says it kept is there and its own (its mark names
// its pid), its rerun commands point there, and `kept` holds nothing else.
void expect_every_claim_true(const std::vector<pid_t>& pids, const std::vector<std::string>& outs,
                             const fs::path& kept) {
    std::set<std::string> claimed;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        SCOPED_TRACE("suite " + std::to_string(i));
        const std::string& out = outs[i];
        const std::string head = "\nsandbox kept in ";
        const std::size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        std::string where = out.substr(at + head.size(), out.find('\n', at + 1) - at - head.size());
        where = where.substr(0, where.find(" ("));
        EXPECT_TRUE(claimed.insert(where).second) << where << " claimed twice";
        EXPECT_FALSE(fs::is_symlink(where)) << where;
        EXPECT_TRUE(fs::is_regular_file(fs::path{where} / ".vesk/tovery/idle-set-agent/info.json")) << where;
        const std::string mark = support::read_file_or_empty(fs::path{where} / ".hook_chain-kept");
        EXPECT_NE(mark.find("\nkeep " + std::to_string(pids[i]) + "."), std::string::npos)
            << where << " holds another run's sandbox: " << mark;
        EXPECT_NE(out.find(" | HOME='" + where + "/.hook_chain-starts/1.rerun' "), std::string::npos)
            << "the rerun command misses " << where;
    }
    std::vector<std::string> names = entries_of(kept);
    std::sort(names.begin(), names.end());
    std::vector<std::string> claimed_names;
    claimed_names.reserve(claimed.size());
    for (const auto& where : claimed) claimed_names.push_back(fs::path{where}.filename().string());
    std::sort(claimed_names.begin(), claimed_names.end());
    EXPECT_EQ(names, claimed_names) << "what DIR holds is what the reports claim";
}

TEST(KeepFailed, failed_case_sandbox_is_moved_to_dir_and_the_others_are_removed) {
    const TempDir work{"keep_failed_test."};
    fs::create_directory(work / "tmp");
    const fs::path kept = work / "kept";

    const ChildResult result = run_forgetful(work / "tmp", kept);
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    EXPECT_NE(result.out.find("test result: FAILED. 6 passed; 1 failed;"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("sandbox kept in " + (kept / set_case).string() + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(entries_of(kept), std::vector<std::string>{set_case});
    EXPECT_TRUE(fs::is_regular_file(kept / set_case / ".vesk/tovery/idle-set-agent/info.json"));
    EXPECT_TRUE(fs::is_regular_file(kept / set_case / ".direvo/settings.json"));
    EXPECT_EQ(entries_of(work / "tmp"), std::vector<std::string>{});
}

TEST(KeepFailed, only_a_directory_an_earlier_run_kept_is_replaced) {
    const TempDir work{"keep_failed_test."};
    fs::create_directory(work / "tmp");

    // An earlier run's: replaced, stale content and all.
    const fs::path earlier = work / "earlier";
    ASSERT_EQ(run_forgetful(work / "tmp", earlier).exit_code, 101);
    write(earlier / set_case / "stale", "from the run before");
    let_a_clock_tick_pass();
    const ChildResult again = run_forgetful(work / "tmp", earlier);
    EXPECT_NE(again.out.find("sandbox kept in " + (earlier / set_case).string()), std::string::npos) << again.out;
    EXPECT_FALSE(fs::exists(earlier / set_case / "stale"));
    EXPECT_TRUE(fs::is_regular_file(earlier / set_case / ".vesk/tovery/idle-set-agent/info.json"));

    // The user's own directory, and a link to an earlier run's: neither is touched.
    const fs::path mine = work / "mine";
    fs::create_directories(mine / set_case);
    write(mine / set_case / "notes", "mine");
    const fs::path linked = work / "linked";
    fs::create_directory(linked);
    fs::create_directory_symlink(earlier / set_case, linked / set_case);
    for (const fs::path& dir : {mine, linked}) {
        SCOPED_TRACE(dir.string());
        const ChildResult result = run_forgetful(work / "tmp", dir);
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_NE(result.out.find("sandbox removed, not kept in " + (dir / set_case).string() +
                                  ": it exists and an earlier --keep-failed run did not make it"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(entries_of(work / "tmp"), std::vector<std::string>{});
    }
    EXPECT_EQ(entries_of(mine / set_case), std::vector<std::string>{"notes"});
    EXPECT_TRUE(fs::is_symlink(linked / set_case));
    EXPECT_TRUE(fs::exists(earlier / set_case / ".vesk/tovery/idle-set-agent/info.json"));
}

// 20 suites keeping the same failed case into one DIR, each begun before any
// has ended: every report that says where its sandbox was kept names a
// sandbox that is there, its own, and its rerun commands point at it. (A suite
// that begins after another has ended may replace what that one kept, by
// design.) Two ways to overlap, each whatever the machine's speed:
// - at once: the faulty runs wait for one another, so every suite has looked
//   at DIR before any ends;
// - started together, run one after another: each stops itself before
//   hook_chain runs and is let go once the one before has ended, so each
//   looks at DIR after all before it have kept there and ended, though it
//   began before any of them kept.
TEST(KeepFailed, suites_that_overlap_keep_each_sandbox_under_a_name_of_its_own) {
    constexpr std::size_t suites = 20;
    for (const bool one_after_another : {false, true}) {
        SCOPED_TRACE(one_after_another ? "started together, run one after another" : "at once");
        if (one_after_another && !os::process_began()) {
            std::cout << "skipped: this build cannot tell when a process began (no POSIX call tells), so a run "
                         "begins when it reads its command line\n";
            continue;
        }
        const TempDir work{"keep_failed_test."};
        fs::create_directory(work / "tmp");
        fs::create_directory(work / "barrier");
        const fs::path kept = work / "kept";
        const EnvChanges barrier =
            one_after_another
                ? EnvChanges{}
                : EnvChanges{{"HOOK_CHAIN_FAULT_BARRIER", (work / "barrier").string() + ":" + std::to_string(suites)}};
        std::vector<pid_t> pids;
        std::vector<std::thread> copiers;
        for (std::size_t i = 0; i < suites; ++i)
            pids.push_back(start_forgetful(work / "tmp", kept, barrier, {"--exact", set_case},
                                           work / ("out." + std::to_string(i)), one_after_another, copiers));
        if (one_after_another)
            for (const pid_t pid : pids) {
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
                ASSERT_TRUE(WIFSTOPPED(status)) << "suite " << pid << " did not stop itself";
            }
        std::vector<std::string> outs;
        for (std::size_t i = 0; i < suites; ++i) {
            if (one_after_another) ::kill(pids[i], SIGCONT);
            const auto exit = support::wait_for(pids[i], std::chrono::seconds{300});
            ASSERT_TRUE(exit) << "suite " << i << " did not end within 300 s";
            outs.push_back(support::read_file_or_empty(work / ("out." + std::to_string(i))));
            EXPECT_EQ(support::describe(*exit), "exit 101") << outs.back();
        }
        for (auto& copier : copiers) copier.join();
        expect_every_claim_true(pids, outs, kept);
        EXPECT_EQ(entries_of(work / "tmp"), std::vector<std::string>{});
    }
}

// /dev/shm is a file system of its own on Linux; where it is not, there is no
// second file system to copy across.
TEST(KeepFailed, across_file_systems_the_sandbox_is_copied_with_links_kept_as_links) {
    const TempDir work{"keep_failed_test."};
    struct stat here {};
    struct stat shm {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(work.path().c_str(), &here) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const TempDir tmp{"keep_failed_test.", "/dev/shm"};
    const fs::path outside = work / "outside";
    fs::create_directory(outside);
    write(outside / "secret", "not the sandbox's");
    const fs::path kept = work / "kept";

    // hook-idle plants a link to `outside` in the inbox, so the inbox case fails.
    const ChildResult result = run_forgetful(tmp.path(), kept,
                                             {{"HOOK_CHAIN_FAULT", "hook-idle:inbox-add-link"},
                                              {"HOOK_CHAIN_FAULT_TEXT", outside.string()},
                                              {"HOOK_CHAIN_FAULT_AGENT", "idle-drain-agent"}});
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    const std::string copied =
        "sandbox kept in " + (kept / inbox_case).string() + " (copied from another file system)\n";
    EXPECT_NE(result.out.find(copied), std::string::npos) << result.out;
    const fs::path link = kept / inbox_case / ".vesk/tovery/idle-drain-agent/inbox/outside";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), outside);
    EXPECT_EQ(entries_of(outside), std::vector<std::string>{"secret"});
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{});
}

// A tove that leaves a directory named as the keep's mark in its home: the
// sandbox is kept unmarked beside the case's own name, saying why, and later
// runs keep and replace at that name as ever. On the same file system
// (renamed) and, where /dev/shm is another one, across (copied).
TEST(KeepFailed, a_home_holding_the_marks_name_is_kept_beside_and_blocks_no_later_run) {
    const TempDir work{"keep_failed_test."};
    fs::create_directory(work / "tmp");
    struct stat here {};
    struct stat shm {};
    std::vector<fs::path> tmps{work / "tmp"};
    if (::stat("/dev/shm", &shm) == 0 && ::stat(work.path().c_str(), &here) == 0 && here.st_dev != shm.st_dev)
        tmps.emplace_back("/dev/shm");
    for (std::size_t i = 0; i < tmps.size(); ++i) {
        const fs::path& tmp_parent = tmps[i];
        const TempDir tmp{"keep_failed_test.", tmp_parent};
        SCOPED_TRACE(tmp.path().string());
        const fs::path kept = work / ("kept" + std::to_string(i));
        const ChildResult planted = run_forgetful(
            tmp.path(), kept,
            {{"HOOK_CHAIN_FAULT", "hook-idle:home-mkdir-instead"}, {"HOOK_CHAIN_FAULT_TEXT", ".hook_chain-kept"}});
        EXPECT_EQ(planted.exit_code, 101) << planted.out << planted.err;
        const std::string beside = (kept / set_case).string() + ".2";
        EXPECT_NE(planted.out.find("sandbox kept in " + beside + " (" +
                                   (tmp_parent == work / "tmp" ? "" : "copied from another file system; ") +
                                   "tove left a directory named .hook_chain-kept in its home, the name of the mark "
                                   "that lets a later run replace a kept sandbox; so it is not marked, and no later "
                                   "run will replace it)\n"),
                  std::string::npos)
            << planted.out;
        EXPECT_TRUE(fs::is_directory(fs::path{beside} / ".hook_chain-kept"));
        EXPECT_TRUE(fs::is_regular_file(fs::path{beside} / ".vesk/tovery/idle-set-agent/info.json"));
        EXPECT_NE(planted.out.find(" | HOME='" + beside + "/.hook_chain-starts/1.rerun' "), std::string::npos)
            << planted.out;

        // Two later runs: the first keeps at the case's own name, the second
        // replaces that; the unmarked one stays as it is.
        for (int run = 0; run < 2; ++run) {
            let_a_clock_tick_pass();
            const ChildResult later = run_forgetful(tmp.path(), kept);
            EXPECT_EQ(later.exit_code, 101) << later.out << later.err;
            EXPECT_NE(later.out.find("sandbox kept in " + (kept / set_case).string() +
                                     (tmp_parent == work / "tmp" ? "\n" : " (copied from another file system)\n")),
                      std::string::npos)
                << later.out;
        }
        std::vector<std::string> names = entries_of(kept);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{set_case, std::string(set_case) + ".2"}));
        EXPECT_TRUE(fs::is_directory(fs::path{beside} / ".hook_chain-kept"));
        EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{});
    }
}

// A tmpfs of 4 MiB mounted for the test: another file system to keep into,
// and a small one. Needs root (or CAP_SYS_ADMIN); unmounted when it goes.
class SmallTmpfs {
public:
    explicit SmallTmpfs(fs::path at) : at_(std::move(at)) {
        fs::create_directory(at_);
        if (::mount("hook_chain_keep_test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") == 0)
            mounted_ = true;
        else
            error_ = errno;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    fs::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

// A tove leaves a sparse file of 1 GiB and a dense one of 8 MiB; the keep
// goes to a 4 MiB tmpfs. The sparse one is copied with its holes, the dense
// one is left out whole and named, and every small file is there.
TEST(KeepFailed, across_file_systems_holes_stay_holes_and_what_does_not_fit_is_left_out_and_named) {
    const TempDir work{"keep_failed_test."};
    fs::create_directory(work / "tmp");
    const SmallTmpfs small{work / "small"};
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs to keep into (needs root): "
                     << std::generic_category().message(small.error());
    const fs::path kept = work / "small" / "kept";

    const ChildResult result = run_forgetful(work / "tmp", kept,
                                             {{"HOOK_CHAIN_FAULT", "hook-idle:leave-files"},
                                              {"HOOK_CHAIN_FAULT_TEXT", "sparse:1024:sparse dense:8:dense"},
                                              {"HOOK_CHAIN_FAULT_AGENT", "idle-drain-agent"}});
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    const fs::path home = kept / inbox_case;
    const fs::path inbox = home / ".vesk/tovery/idle-drain-agent/inbox";
    EXPECT_NE(result.out.find("sandbox kept in " + home.string() +
                              " (copied from another file system)\n"
                              "  not copied: .vesk/tovery/idle-drain-agent/inbox/dense (8388608 bytes): " +
                              std::generic_category().message(ENOSPC) + "\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("not copied: .vesk/tovery/idle-drain-agent/inbox/sparse"), std::string::npos)
        << result.out;
    struct stat sparse {};
    ASSERT_EQ(::stat((inbox / "sparse").c_str(), &sparse), 0) << "the sparse file was not kept";
    EXPECT_EQ(sparse.st_size, off_t{1} << 30);
    EXPECT_LT(sparse.st_blocks * 512, 1 << 20) << "the copy wrote the holes";
    const std::string bytes = [&] {
        std::ifstream in{inbox / "sparse", std::ios::binary};
        std::string head(4, '\0');
        in.read(head.data(), 4);
        std::string zeros(4, 'x');
        in.seekg(std::streamoff{1} << 29);
        in.read(zeros.data(), 4);
        std::string tail(4, '\0');
        in.seekg((std::streamoff{1} << 30) - 4);
        in.read(tail.data(), 4);
        return head + zeros + tail;
    }();
    EXPECT_EQ(bytes, std::string("head") + std::string(4, '\0') + "tail");
    EXPECT_FALSE(fs::exists(inbox / "dense")) << "a partial copy was left";
    EXPECT_TRUE(fs::is_regular_file(home / ".direvo/settings.json"));
    EXPECT_TRUE(fs::is_regular_file(home / ".vesk/tovery/idle-drain-agent/info.json"));
    EXPECT_EQ(entries_of(work / "small"), std::vector<std::string>{"kept"}) << "a copy in the making was left";
    EXPECT_EQ(entries_of(kept), std::vector<std::string>{inbox_case});
    EXPECT_EQ(entries_of(work / "tmp"), std::vector<std::string>{});
}

// The chain case's three runs (deliver, hook-check, hook-idle), its hook-idle
// faulty: the kept sandbox holds what each run started from, and the printed
// command of the hook-check, pasted into sh with the fault gone (the tove
// fixed), shows the delivered message, each time it is pasted, since each
// paste starts from a fresh copy of what the case's hook-check started from.
TEST(KeepFailed, each_run_is_run_again_from_a_fresh_copy_of_what_it_started_from) {
    const TempDir work{"keep_failed_test."};
    fs::create_directory(work / "tmp");
    const fs::path kept = work / "kept";
    const ChildResult result =
        run_forgetful(work / "tmp", kept, {{"HOOK_CHAIN_FAULT_AGENT", "chain-agent"}}, {"--exact", chain_case});
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    const fs::path home = kept / chain_case;
    const fs::path starts = home / ".hook_chain-starts";
    EXPECT_NE(result.out.find("sandbox kept in " + home.string() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("each run in a fresh copy of what it started from (" + starts.string() +
                              "/N, copied to N.rerun):\n"),
              std::string::npos)
        << result.out;
    std::vector<std::string> names = entries_of(starts);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "3"}));
    const fs::path perch = ".vesk/tovery/chain-agent";
    EXPECT_FALSE(fs::exists(starts / "1" / perch / "spool.db")) << "deliver started without a spool";
    EXPECT_TRUE(fs::exists(starts / "2" / perch / ".has-messages")) << "hook-check started with the message waiting";
    EXPECT_FALSE(fs::exists(starts / "3" / perch / ".has-messages"));
    EXPECT_FALSE(fs::exists(home / perch / ".has-messages"));

    const std::string label = "  tove hook-check (TOVE_SESSION_ID=test-session-chain-007):\n";
    const std::size_t at = result.out.find(label);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::size_t begin = at + label.size();
    const std::string line = result.out.substr(begin, result.out.find('\n', begin) - begin);
    EXPECT_TRUE(line.starts_with("rm -rf '" + (starts / "2.rerun").string() + "' && cp -R '" + (starts / "2").string() +
                                 "' '" + (starts / "2.rerun").string() + "' && printf "))
        << line;
    for (int paste = 0; paste < 2; ++paste) {
        SCOPED_TRACE("paste " + std::to_string(paste + 1));
        const ChildResult again = run_child("/bin/sh", {"-c", line}, {{"HOOK_CHAIN_FAULT", std::nullopt}});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_NE(again.out.find("Chain test message"), std::string::npos) << again.out << again.err;
    }
    EXPECT_TRUE(fs::exists(starts / "2" / perch / ".has-messages")) << "a paste changed the copy it starts from";
    EXPECT_EQ(entries_of(work / "tmp"), std::vector<std::string>{});
}

}  // namespace
