// bench_floor: the work of hook_chain's seven cases and nothing else.
//
// Same sandbox homes and files, same nine tove runs with the same arguments,
// standard input and environment, same removal; no runner, no reports, no
// captures, no checks beyond tove's exit code (a floor measured against a
// broken tove would be meaningless), and a fixed pool of worker threads rather
// than one thread per case. What hook_chain costs beyond this is what its own
// machinery costs.
//
//   bench_floor TOVE [-j N]     N workers (default 1) pull the cases in name order

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    // Never retried: Linux has released the descriptor even after EINTR.
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void adopt(int fd) noexcept {
        reset();
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

void write_all(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write " + what);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_file(const fs::path& path, std::string_view content) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) throw_errno(errno, "cannot create " + path.string());
    Fd fd{raw};
    write_all(fd.get(), content, path.string());
}

void make_directories(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw std::system_error(ec, "cannot create directory " + path.string());
}

fs::path temporary_directory() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

// The inherited environment without the variables every run sets itself,
// taken once: the suite rebuilds it per run, which costs microseconds.
std::vector<std::string> base_environment() {
    constexpr std::string_view replaced[] = {"HOME=", "USERPROFILE=", "VESK_HOME=", "TOVE_SESSION_ID="};
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        bool keep = true;
        for (const auto prefix : replaced) keep = keep && !text.starts_with(prefix);
        if (keep) out.emplace_back(text);
    }
    return out;
}

const std::vector<std::string>& inherited() {
    static const std::vector<std::string> environment = base_environment();
    return environment;
}

struct Config {
    std::string tove;
    std::string settings;  // settings.json, the same for every sandbox
};

// One tove run: pipes made close-on-exec from the start (another worker may be
// spawning at this moment), input written and closed, both outputs drained
// together, then the exit status. Returns the exit code, -1 after a signal.
int run_tove(const Config& config, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env, std::string_view input) {
    int fds[3][2];
    Fd ends[3][2];
    for (int i = 0; i < 3; ++i) {
        if (::pipe2(fds[i], O_CLOEXEC) != 0) throw_errno(errno, "cannot create a pipe");
        ends[i][0].adopt(fds[i][0]);
        ends[i][1].adopt(fds[i][1]);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(config.tove.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : inherited()) envp.push_back(const_cast<char*>(entry.c_str()));
    for (const auto& entry : extra_env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, ends[0][0].get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1][1].get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, ends[2][1].get(), STDERR_FILENO);
    sigset_t none;
    sigset_t pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, config.tove.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw_errno(rc, "cannot start " + config.tove);
    ends[0][0].reset();
    ends[1][1].reset();
    ends[2][1].reset();

    // SIGPIPE is ignored process-wide, so a tove that closed its input early
    // shows up here as EPIPE; the floor does not care either way.
    try {
        write_all(ends[0][1].get(), input, "tove's standard input");
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::broken_pipe) throw;
    }
    ends[0][1].reset();

    char buffer[16384];
    pollfd polled[2] = {{ends[1][0].get(), POLLIN, 0}, {ends[2][0].get(), POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot poll tove's output");
        }
        for (auto& entry : polled) {
            if (entry.fd < 0 || entry.revents == 0) continue;
            const ssize_t n = ::read(entry.fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "cannot read tove's output");
            }
            if (n == 0) {
                entry.fd = -1;
                --open_streams;
            }
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_errno(errno, "cannot wait for tove");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Sandbox {
public:
    explicit Sandbox(const Config& config) {
        std::string pattern = (temporary_directory() / "XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw_errno(errno, "cannot create a sandbox home");
        path_ = pattern;
        make_directories(path_ / ".direvo");
        write_file(path_ / ".direvo" / "settings.json", config.settings);
        write_file(path_ / ".direvo" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
        make_directories(path_ / ".vesk");
        write_file(path_ / ".vesk" / "last-seen-version.json", R"({"version":"1.10.25"})");
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

fs::path create_agent(const fs::path& home, std::string_view agent, std::string_view session) {
    const fs::path perch = home / ".vesk" / "tovery" / agent;
    make_directories(perch / "inbox");
    std::string record = R"({"tove_id":")";
    record.append(agent)
        .append(R"(","started":"12:00:00 PDT","mode":"listen","pid":)")
        .append(std::to_string(::getpid()))
        .append(R"(,"session_id":")")
        .append(session)
        .append(R"(","state":"listener"})");
    write_file(perch / "info.json", record);
    write_file(perch / "ready", "");
    return perch;
}

std::vector<std::string> home_env(const fs::path& home) {
    return {"HOME=" + home.string(), "USERPROFILE=" + home.string(), "VESK_HOME=" + (home / ".vesk").string()};
}

enum class Hook { check, idle };

int hook(const Config& config, Hook which, const fs::path& home, std::string_view session) {
    auto env = home_env(home);
    env.push_back("TOVE_SESSION_ID=" + std::string{session});
    std::string event = R"({"session_id":")";
    event.append(session).append("\"");
    if (which == Hook::idle) event.append(R"(,"hook_event_name":"Stop")");
    event.append("}");
    return run_tove(config, {which == Hook::check ? "hook-check" : "hook-idle"}, env, event);
}

void seed_spool(const fs::path& path) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        rc = sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS messages (\n"
                          "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                          "            from_id TEXT NOT NULL,\n"
                          "            body TEXT NOT NULL,\n"
                          "            created_at INTEGER NOT NULL,\n"
                          "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
                          "            delivered INTEGER NOT NULL DEFAULT 0\n"
                          "        )",
                          nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* insert = nullptr;
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(
            db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)", -1,
            &insert, nullptr);
    }
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(insert, 1, "friend", 6, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, "Hello from integration test", 27, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, 0);
        sqlite3_bind_int64(insert, 4, 0);
        rc = sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    }
    const std::string message = rc == SQLITE_OK ? "" : (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot seed " + path.string() + ": " + message);
}

std::string nanoseconds_since_epoch() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// The seven cases, in the order the suite runs them (name order). Each returns
// the number of tove runs that did not exit 0.
using CaseBody = int (*)(const Config&);

int full_hook_chain(const Config& config) {
    const Sandbox home{config};
    create_agent(home.path(), "chain-agent", "test-session-chain-007");
    int bad = run_tove(config, {"deliver", "chain-agent", "test-sender"}, home_env(home.path()),
                       "Chain test message\n") != 0;
    bad += hook(config, Hook::check, home.path(), "test-session-chain-007") != 0;
    bad += hook(config, Hook::idle, home.path(), "test-session-chain-007") != 0;
    return bad;
}

int clears_idle_ready(const Config& config) {
    const Sandbox home{config};
    const fs::path perch = create_agent(home.path(), "idle-agent", "test-session-idle-003");
    write_file(perch / ".idle-ready", "");
    return hook(config, Hook::check, home.path(), "test-session-idle-003") != 0;
}

int drains_pending_message(const Config& config) {
    const Sandbox home{config};
    const fs::path perch = create_agent(home.path(), "msg-agent", "test-session-msg-002");
    seed_spool(perch / "spool.db");
    write_file(perch / ".has-messages", "");
    return hook(config, Hook::check, home.path(), "test-session-msg-002") != 0;
}

int no_messages(const Config& config) {
    const Sandbox home{config};
    create_agent(home.path(), "empty-agent", "test-session-empty-001");
    return hook(config, Hook::check, home.path(), "test-session-empty-001") != 0;
}

int leaves_messages_for_poll(const Config& config) {
    const Sandbox home{config};
    const fs::path perch = create_agent(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
    write_file(perch / "inbox" / (nanoseconds_since_epoch() + "-99999.msg"),
               "__REPLY_TO__:late-sender\nLate message for idle drain");
    return hook(config, Hook::idle, home.path(), "test-session-idle-drain-005") != 0;
}

int sets_idle_ready(const Config& config) {
    const Sandbox home{config};
    create_agent(home.path(), "idle-set-agent", "test-session-idle-004");
    return hook(config, Hook::idle, home.path(), "test-session-idle-004") != 0;
}

int session_cache(const Config& config) {
    const Sandbox home{config};
    create_agent(home.path(), "cache-agent", "test-session-cache-006");
    return hook(config, Hook::check, home.path(), "test-session-cache-006") != 0;
}

constexpr CaseBody cases[] = {full_hook_chain, clears_idle_ready, drains_pending_message, no_messages,
                              leaves_messages_for_poll, sets_idle_ready, session_cache};

int usage() {
    std::fputs("usage: bench_floor TOVE [-j N]\n", stderr);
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
    Config config;
    config.tove = argv[1];
    if (config.tove.empty() || config.tove.front() != '/') {
        std::fputs("bench_floor: TOVE must be an absolute path\n", stderr);
        return 2;
    }
    config.settings =
        R"({"env":{"TOVE":")" + config.tove + R"(","LIVE":")" + config.tove + R"( live"},"hooks":{}})";
    std::signal(SIGPIPE, SIG_IGN);
    (void)inherited();  // built before any worker starts

    std::atomic<std::size_t> next{0};
    std::atomic<int> failed_runs{0};
    std::atomic<bool> broken{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < std::size(cases); i = next++) {
            try {
                failed_runs += cases[i](config);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "bench_floor: %s\n", error.what());
                broken = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();

    if (failed_runs > 0) std::fprintf(stderr, "bench_floor: %d tove runs did not exit 0\n", failed_runs.load());
    return broken || failed_runs > 0 ? 1 : 0;
}
