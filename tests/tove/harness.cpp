#include "harness.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovetest {
namespace {

[[noreturn]] void throw_errno(std::string_view what) {
    throw std::system_error(errno, std::generic_category(), std::string{what});
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec from birth: children spawned by other test threads
        // must not inherit our ends.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw_errno("cannot create a pipe");
        }
        read = fds[0];
        write = fds[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

std::vector<std::string> merged_environment(const Env& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item{*entry};
        const auto name = item.substr(0, item.find('='));
        const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                            [&](const auto& override) { return override.first == name; });
        if (!overridden) {
            out.emplace_back(item);
        }
    }
    for (const auto& [name, value] : overrides) {
        if (value) {
            out.push_back(name + "=" + *value);
        }
    }
    return out;
}

}  // namespace

Result run_tove(const std::vector<std::string>& args, const Env& env, std::string_view input,
                std::optional<std::chrono::milliseconds> kill_after) {
    // Writing to a child that has exited must be EPIPE, not our death.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    Pipe in;
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text{TOVE_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    auto envp_text = merged_environment(env);
    std::vector<char*> envp;
    for (auto& item : envp_text) {
        envp.push_back(item.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, TOVE_BIN, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot start tove");
    }
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (::fcntl(in.write, F_SETFL, O_NONBLOCK) != 0) {
        throw_errno("cannot make the input pipe non-blocking");
    }
    if (input.empty()) {
        close_fd(in.write);
    }

    Result result;
    using Clock = std::chrono::steady_clock;
    const auto deadline = kill_after ? std::optional{Clock::now() + *kill_after} : std::nullopt;
    while (in.write >= 0 || out.read >= 0 || err.read >= 0) {
        int wait_ms = -1;
        if (deadline && !result.killed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                // Its pipes close when it dies; the loop then ends as usual.
                ::kill(pid, SIGKILL);
                result.killed = true;
                close_fd(in.write);
            } else {
                wait_ms = static_cast<int>(left);
            }
        }
        pollfd fds[3] = {{in.write, POLLOUT, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
        if (::poll(fds, 3, wait_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot poll tove's pipes");
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::write(in.write, input.data(), input.size());
            if (n >= 0) {
                input.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno != EINTR && errno != EAGAIN) {
                input = {};  // EPIPE: tove stopped reading, which it may
            }
            if (input.empty()) {
                close_fd(in.write);
            }
        }
        int* const sources[2] = {&out.read, &err.read};
        std::string* const sinks[2] = {&result.out, &result.err};
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i + 1].revents == 0) {
                continue;
            }
            char buffer[8192];
            const ssize_t n = ::read(*sources[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_fd(*sources[i]);
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno("cannot wait for tove");
        }
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Sandbox::Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tove-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw_errno("cannot create a sandbox home");
    }
    root_ = pattern;
    std::filesystem::create_directories(root_ / ".vesk");
}

Sandbox::~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path Sandbox::add_perch(std::string_view agent, std::string_view session) const {
    const auto perch = this->perch(agent);
    std::filesystem::create_directories(perch / "inbox");
    write_file(perch / "info.json",
               std::string{R"({"tove_id":")"}.append(agent).append(R"(","started":"12:00:00 PDT","mode":"listen",)")
                   .append(R"("pid":1,"session_id":")").append(session).append(R"(","state":"listener"})"));
    write_file(perch / "ready", "");
    return perch;
}

Env Sandbox::env(std::optional<std::string> session) const {
    return {{"HOME", root_.string()},
            {"USERPROFILE", root_.string()},
            {"VESK_HOME", (root_ / ".vesk").string()},
            {"TOVE_SESSION_ID", std::move(session)}};
}

Result Sandbox::deliver(std::string_view agent, std::string_view sender, std::string_view body) const {
    return run_tove({"deliver", std::string{agent}, std::string{sender}}, env(), body);
}

Result Sandbox::hook(std::string_view command, std::string_view event_text, std::optional<std::string> env_session,
                     std::optional<std::chrono::milliseconds> kill_after) const {
    return run_tove({std::string{command}}, env(std::move(env_session)), event_text, kill_after);
}

std::vector<std::string> Sandbox::listing() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
        const auto relative = std::filesystem::relative(entry.path(), root_).string();
        const auto kind = entry.symlink_status().type();
        if (kind == std::filesystem::file_type::directory) {
            out.push_back(relative + "/");
        } else if (kind == std::filesystem::file_type::regular) {
            out.push_back(relative + " " + std::to_string(entry.file_size()) + " bytes");
        } else if (kind == std::filesystem::file_type::symlink) {
            out.push_back(relative + " -> " + std::filesystem::read_symlink(entry.path()).string());
        } else {
            out.push_back(relative + " (special)");
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string event(std::string_view session, std::optional<std::string_view> name) {
    std::string out = R"({"session_id":")";
    out.append(session).append("\"");
    if (name) {
        out.append(R"(,"hook_event_name":")").append(*name).append("\"");
    }
    return out + "}";
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw_errno("cannot write " + path.string());
    }
    const ssize_t n = ::write(fd, content.data(), content.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_errno("cannot read " + path.string());
    }
    std::string out;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

const std::string create_table_sql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

namespace {

[[noreturn]] void sqlite_failure(sqlite3* db, std::string_view what) {
    throw std::runtime_error(std::string{what} + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite_failure(db, "cannot prepare " + sql);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            sqlite_failure(db_, "cannot step");
        }
        return rc == SQLITE_ROW;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SpoolDb::SpoolDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        throw std::runtime_error("cannot open " + path.string() + ": " + reason);
    }
    sqlite3_busy_timeout(db_, 5000);
}

SpoolDb::~SpoolDb() {
    sqlite3_close_v2(db_);
}

void SpoolDb::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite_failure(db_, "cannot run " + sql);
    }
}

std::int64_t SpoolDb::count(const std::string& sql) {
    Statement statement{db_, sql};
    if (!statement.step()) {
        throw std::runtime_error("no row from " + sql);
    }
    return sqlite3_column_int64(statement.get(), 0);
}

std::string SpoolDb::text(const std::string& sql) {
    Statement statement{db_, sql};
    if (!statement.step()) {
        throw std::runtime_error("no row from " + sql);
    }
    const auto* text = sqlite3_column_text(statement.get(), 0);
    return text == nullptr ? std::string{}
                           : std::string{reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0))};
}

void SpoolDb::insert(std::string_view from, std::string_view body, std::int64_t created_at,
                     std::int64_t ttl_seconds, std::int64_t delivered) {
    Statement statement{db_,
                        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)"};
    sqlite3_bind_text(statement.get(), 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement.get(), 3, created_at);
    sqlite3_bind_int64(statement.get(), 4, ttl_seconds);
    sqlite3_bind_int64(statement.get(), 5, delivered);
    statement.step();
}

}  // namespace tovetest
