// bench_bare_floor: the nine tove runs of hook_chain's seven cases, and nothing
// of ours around them.
//
// Each case gets the sandbox home the suite's fixtures lay out (the same files,
// the same bytes), seeded as the case seeds it, then its tove runs: spawn with
// the sandbox's environment, write the input, close it, wait. Standard output
// and error go to /dev/null: no capture, no poll loop, no time limit, no
// process group, no checks, no report. The home is then removed. Plain system
// calls and SQLite's C interface only, so no layer of the project (runner,
// driver, fixtures) is inside the floor: hook_chain / bench_bare_floor is what
// all of them cost together.
//
//   bench_bare_floor TOVE [-j N]     N workers take the cases in order (default 1)
//
// A step that fails (a directory, a file, a spawn, SQLite) is named on standard
// error and makes the exit status 1; a tove's own exit status is not looked at.

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): not every unistd.h declares it

namespace {

const char* tove_path = nullptr;
std::atomic<bool> failed{false};

// Names the step that failed; the case goes on as far as it can.
void fail(const std::string& what) {
    const int error = errno;
    std::fprintf(stderr, "bench_bare_floor: %s: error %d\n", what.c_str(), error);
    failed = true;
}

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0) fail("mkdir " + path);
}

void write_file(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open " + path);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) fail("write " + path);
    close(fd);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string temporary_directory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A run of tove against `home`: argv, TOVE_SESSION_ID for the hooks, the input.
void run_tove(const std::string& home, std::vector<std::string> args, const std::string& session,
              const std::string& input) {
    std::vector<std::string> env_text{"HOME=" + home, "USERPROFILE=" + home, "VESK_HOME=" + home + "/.vesk"};
    if (!session.empty()) env_text.push_back("TOVE_SESSION_ID=" + session);
    std::vector<char*> env;
    env.reserve(env_text.size() + 64);
    for (auto& entry : env_text) env.push_back(entry.data());
    for (char** inherited = environ; *inherited != nullptr; ++inherited) {
        const char* name = *inherited;
        const bool replaced = std::strncmp(name, "HOME=", 5) == 0 || std::strncmp(name, "USERPROFILE=", 12) == 0 ||
                              std::strncmp(name, "VESK_HOME=", 10) == 0 ||
                              std::strncmp(name, "TOVE_SESSION_ID=", 16) == 0;
        if (!replaced) env.push_back(*inherited);
    }
    env.push_back(nullptr);
    args.insert(args.begin(), tove_path);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int input_pipe[2];
    if (pipe(input_pipe) != 0) return fail("pipe");
    fcntl(input_pipe[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_pipe[0], 0);
    posix_spawn_file_actions_addclose(&actions, input_pipe[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, tove_path, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input_pipe[0]);
    if (error != 0) {
        errno = error;
        close(input_pipe[1]);
        return fail("spawn " + std::string(tove_path));
    }
    // Written whole (a few bytes; a tove that does not read them gets EPIPE).
    if (write(input_pipe[1], input.data(), input.size()) < 0 && errno != EPIPE) fail("write to tove");
    close(input_pipe[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string hook_event(const std::string& session, bool idle) {
    return R"({"session_id":")" + session + '"' + (idle ? R"(,"hook_event_name":"Stop"})" : "}");
}

void check(const std::string& home, const std::string& session) {
    run_tove(home, {"hook-check"}, session, hook_event(session, false));
}
void idle(const std::string& home, const std::string& session) {
    run_tove(home, {"hook-idle"}, session, hook_event(session, true));
}

// The sandbox home with one agent bound to `session`; returns the perch.
std::string lay_out(const std::string& home, const std::string& agent, const std::string& session) {
    const std::string tove(tove_path);
    make_dir(home + "/.direvo");
    write_file(home + "/.direvo/settings.json",
               R"({"env":{"TOVE":")" + tove + R"(","LIVE":")" + tove + R"( live"},"hooks":{}})");
    write_file(home + "/.direvo/LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
    make_dir(home + "/.vesk");
    write_file(home + "/.vesk/last-seen-version.json", R"({"version":"1.10.25"})");
    make_dir(home + "/.vesk/tovery");
    std::string perch = home + "/.vesk/tovery/" + agent;
    make_dir(perch);
    make_dir(perch + "/inbox");
    write_file(perch + "/info.json",
               R"({"tove_id":")" + agent + R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
                   std::to_string(getpid()) + R"(,"session_id":")" + session + R"(","state":"listener"})");
    write_file(perch + "/ready", "");
    return perch;
}

void seed_spool(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        errno = EIO;
        return fail("sqlite3_open_v2 " + path);
    }
    const char* sql =
        "CREATE TABLE IF NOT EXISTS messages (\n"
        "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "            from_id TEXT NOT NULL,\n"
        "            body TEXT NOT NULL,\n"
        "            created_at INTEGER NOT NULL,\n"
        "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
        "            delivered INTEGER NOT NULL DEFAULT 0\n"
        "        );"
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds)"
        " VALUES ('friend', 'Hello from integration test', 0, 0);";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        errno = EIO;
        fail("seeding " + path);
    }
    sqlite3_close(db);
}

std::string nanoseconds_since_epoch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// The seven cases, in the suite's name order, each with its seeds and runs.
void run_case(std::size_t index, const std::string& home) {
    switch (index) {
        case 0: {  // full_hook_chain_deliver_check_idle
            lay_out(home, "chain-agent", "test-session-chain-007");
            run_tove(home, {"deliver", "chain-agent", "test-sender"}, "", "Chain test message\n");
            check(home, "test-session-chain-007");
            idle(home, "test-session-chain-007");
            break;
        }
        case 1: {  // hook_check_clears_idle_ready
            const std::string perch = lay_out(home, "idle-agent", "test-session-idle-003");
            write_file(perch + "/.idle-ready", "");
            check(home, "test-session-idle-003");
            break;
        }
        case 2: {  // hook_check_drains_pending_message
            const std::string perch = lay_out(home, "msg-agent", "test-session-msg-002");
            seed_spool(perch + "/spool.db");
            write_file(perch + "/.has-messages", "");
            check(home, "test-session-msg-002");
            break;
        }
        case 3:  // hook_check_no_messages_returns_empty
            lay_out(home, "empty-agent", "test-session-empty-001");
            check(home, "test-session-empty-001");
            break;
        case 4: {  // hook_idle_leaves_messages_for_poll
            const std::string perch = lay_out(home, "idle-drain-agent", "test-session-idle-drain-005");
            write_file(perch + "/inbox/" + nanoseconds_since_epoch() + "-99999.msg",
                       "__REPLY_TO__:late-sender\nLate message for idle drain");
            idle(home, "test-session-idle-drain-005");
            break;
        }
        case 5:  // hook_idle_sets_idle_ready
            lay_out(home, "idle-set-agent", "test-session-idle-004");
            idle(home, "test-session-idle-004");
            break;
        default:  // session_cache_populated_on_lookup
            lay_out(home, "cache-agent", "test-session-cache-006");
            check(home, "test-session-cache-006");
            break;
    }
}

constexpr std::size_t case_count = 7;

int usage() {
    std::fputs("usage: bench_bare_floor TOVE [-j N]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) return usage();
    unsigned workers = 1;
    if (argc == 4) {
        if (std::strcmp(argv[2], "-j") != 0) return usage();
        char* end = nullptr;
        const unsigned long parsed = std::strtoul(argv[3], &end, 10);
        if (*end != '\0' || parsed == 0 || parsed > 64) return usage();
        workers = static_cast<unsigned>(parsed);
    }
    tove_path = argv[1];
    if (tove_path[0] != '/') {
        std::fputs("bench_bare_floor: TOVE must be an absolute path\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const std::string pattern = temporary_directory() + "/XXXXXX";
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < case_count; i = next++) {
            std::string home = pattern;
            if (mkdtemp(home.data()) == nullptr) {
                fail("mkdtemp " + pattern);
                continue;
            }
            run_case(i, home);
            if (nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) fail("removing " + home);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    return failed ? 1 : 0;
}
