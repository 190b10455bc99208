/*
 * Runs tove as a child process against a throw-away home, and gives tests direct access to the
 * files and spools in it. Sandbox's deliver and hook both go through run_tove with the variables
 * from env, which point the child at the sandbox. What the child leaves there is then examined
 * with listing, the file helpers and SpoolDb. A SpoolDb holds one connection for its lifetime,
 * while count, text and insert each prepare a Statement that is finalized when the call ends.
 */
#include "harness.hpp"

#include "support/built.hpp"
#include "support/child.hpp"
#include "support/files.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace tovetest {

Result run_tove(const std::vector<std::string>& args, const Env& env, std::string_view input,
                std::optional<std::chrono::milliseconds> kill_after) {
    try {
        const driver::RunRecord record = support::run_child(
            {.program = built::tove, .args = args, .env = env, .input = input, .time_limit = kill_after});
        return Result{record.stdout_bytes, record.stderr_bytes, record.exit_code, false};
    } catch (const driver::ProcessError& error) {
        // A hang fails the test that bounded it instead of blocking the run.
        if (error.stage() != driver::ProcessStage::timeout) throw;
        return Result{{}, {}, -1, true};
    }
}

// The directory must exist before its path is copied, which holds because dir_ is declared before
// root_.
Sandbox::Sandbox() : dir_("tove-test-"), root_(dir_.path()) { std::filesystem::create_directories(root_ / ".vesk"); }

std::filesystem::path Sandbox::add_perch(std::string_view agent, std::string_view session) const {
    auto perch = this->perch(agent);
    std::filesystem::create_directories(perch / "inbox");
    // Agent and session are pasted in unescaped, so neither may contain a quote, a backslash or a
    // control character.
    write_file(perch / "info.json", std::string{R"({"tove_id":")"}
                                        .append(agent)
                                        .append(R"(","started":"12:00:00 PDT","mode":"listen",)")
                                        .append(R"("pid":1,"session_id":")")
                                        .append(session)
                                        .append(R"(","state":"listener"})"));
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
    // The iterator does not descend into linked directories, and the type below comes from
    // symlink_status, so a link to a directory takes the symlink branch. A pipe ends up in the
    // last one.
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
    // Directories are read in no particular order, so without sorting two listings of the same
    // tree could differ.
    std::sort(out.begin(), out.end());
    return out;
}

// Both texts go in as they are and must already be valid inside a JSON string.
std::string event(std::string_view session, std::optional<std::string_view> name) {
    std::string out = R"({"session_id":")";
    out.append(session).append("\"");
    if (name) {
        out.append(R"(,"hook_event_name":")").append(*name).append("\"");
    }
    return out + "}";
}

void write_file(const std::filesystem::path& path, std::string_view content) { support::write_file(path, content); }

std::string read_file(const std::filesystem::path& path) { return support::read_file(path); }

bool present(const std::filesystem::path& path) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    // Links are followed, so a dangling one is absent as well.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

namespace {

[[noreturn]] void sqlite_failure(sqlite3* db, std::string_view what) {
    throw std::runtime_error(std::string{what} + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        // When preparing fails, SQLite leaves stmt_ null, so nothing leaks although the destructor
        // does not run for a constructor that throws.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite_failure(db, "cannot prepare " + sql);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }
    // True when a row is ready, false when the statement is done. Any other code throws, a lock
    // that outlasted the busy timeout included.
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
        // SQLite can hand out a connection even when opening fails. Its message is copied first,
        // then the connection is closed here, since the destructor will not run.
        const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        throw std::runtime_error("cannot open " + path.string() + ": " + reason);
    }
    // Waits up to five seconds for a lock held by another process, as tests open spools that tove
    // also uses.
    sqlite3_busy_timeout(db_, 5000);
}

SpoolDb::~SpoolDb() { sqlite3_close_v2(db_); }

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
    // Takes the first column of the first row; further rows are not looked at.
    return sqlite3_column_int64(statement.get(), 0);
}

std::string SpoolDb::text(const std::string& sql) {
    Statement statement{db_, sql};
    if (!statement.step()) {
        throw std::runtime_error("no row from " + sql);
    }
    // NULL becomes an empty string. The text is fetched before its byte count, because fetching
    // may convert the value and change that count.
    const auto* text = sqlite3_column_text(statement.get(), 0);
    return text == nullptr ? std::string{}
                           : std::string{reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0))};
}

void SpoolDb::insert(std::string_view from, std::string_view body, std::int64_t created_at, std::int64_t ttl_seconds,
                     std::int64_t delivered) {
    Statement statement{db_,
                        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)"};
    // The length is passed because a string_view need not end in a zero byte, and SQLITE_TRANSIENT
    // makes SQLite take its own copy. Parameters count from 1, unlike result columns.
    sqlite3_bind_text(statement.get(), 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement.get(), 3, created_at);
    sqlite3_bind_int64(statement.get(), 4, ttl_seconds);
    sqlite3_bind_int64(statement.get(), 5, delivered);
    statement.step();
}

}  // namespace tovetest
