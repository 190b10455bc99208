#include "spool.hpp"

#include "files.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <climits>
#include <utility>

namespace tove {
namespace {

// The table text is shared with every other program that reads a spool, byte
// for byte: keep it exactly as it is.
constexpr std::string_view create_table_sql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Delivered rows are kept forever, so without this every check would scan the
// spool's whole history to find the few waiting rows.
constexpr std::string_view create_index_sql = "CREATE INDEX IF NOT EXISTS messages_delivered ON messages (delivered)";

constexpr int busy_timeout_ms = 5000;

[[noreturn]] void fail(sqlite3* db, int code, std::string_view action) {
    const char* reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw SpoolError(code, fmt::format("cannot {}: {}", action, reason));
}

void exec(sqlite3* db, std::string_view sql, std::string_view action) {
    // sqlite3_exec wants a terminated string; every text passed here is a literal.
    const std::string text{sql};
    if (const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        fail(db, rc, action);
    }
}

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) {
            fail(db, rc, "prepare a spool statement");
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value), "bind a spool value"); }
    void bind(int index, std::string_view value) {
        if (value.size() > static_cast<std::size_t>(INT_MAX)) {
            throw SpoolError(SQLITE_TOOBIG, "cannot store a text of more than 2 GiB in the spool");
        }
        check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT),
              "bind a spool value");
    }

    // True while there is a row to read.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        fail(db_, rc, "run a spool statement");
    }

    void reset() { sqlite3_reset(stmt_); }

    std::int64_t int64_at(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text_at(int column) const {
        const auto* text = sqlite3_column_text(stmt_, column);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
        return text == nullptr ? std::string{} : std::string{reinterpret_cast<const char*>(text), size};
    }

private:
    void check(int rc, std::string_view action) {
        if (rc != SQLITE_OK) {
            fail(db_, rc, action);
        }
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Rolls back unless committed, so every way out of a failed step leaves the
// spool as it was.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE", "lock the spool"); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (open_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void commit() {
        exec(db_, "COMMIT", "commit to the spool");
        open_ = false;
    }

private:
    sqlite3* db_;
    bool open_ = true;
};

}  // namespace

Spool::Spool(const std::filesystem::path& path, Open mode) : path_(path.string()) {
    // SQLite would open a pipe in the spool's place and wait on it forever, and
    // write through a link to wherever it points: every file it may open here
    // must be a regular file or absent (regular_file_exists throws otherwise).
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        regular_file_exists(path_ + suffix);
    }
    // The unix VFS gives up on longer names with only "unable to open database
    // file"; the journal's name is longer still by "-journal".
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    std::error_code ignored;
    const std::size_t length = std::filesystem::absolute(path, ignored).string().size() + 8;
    if (vfs != nullptr && length > static_cast<std::size_t>(vfs->mxPathname)) {
        throw SpoolError(SQLITE_CANTOPEN,
                         fmt::format("cannot open spool {}: the path is too long for SQLite ({} bytes with its "
                                     "journal's suffix; at most {})",
                                     path_, length, vfs->mxPathname));
    }
    // Open::existing never creates the file: a check must not leave a spool
    // behind in a perch that had none.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (mode == Open::create) {
        flags |= SQLITE_OPEN_CREATE;
    }
    const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SpoolError(rc, fmt::format("cannot open spool {}: {}", path_, reason));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Spool::~Spool() { sqlite3_close_v2(db_); }

void Spool::ensure_schema() {
    exec(db_, create_table_sql, "create the messages table");
    exec(db_, create_index_sql, "create the delivered index");
}

void Spool::append(std::string_view from, std::string_view body, std::int64_t now) {
    Transaction transaction{db_};
    ensure_schema();
    Statement insert{db_,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                     "VALUES (?1, ?2, ?3, 0, 0)"};
    insert.bind(1, from);
    insert.bind(2, body);
    insert.bind(3, now);
    insert.step();
    transaction.commit();
}

// Once messages are shown, the commit that records them must not fail for
// lack of space, or the next check shows them again. In a rollback journal
// everything that needs new space happens before the commit proper: the
// journal gets the original of every page the transaction changes, and the
// changed pages go into the database file. This does both now, while failing
// still shows nothing: page 1, which the commit changes too (its change
// counter), joins the journal by rewriting a header value with its own value,
// then the cache is flushed. What is left for COMMIT rewrites bytes already
// on disk and deletes the journal. A spool in WAL mode (set by some other
// program; tove never sets it) appends its commit record to the log, so
// there the guarantee does not hold.
void Spool::make_commit_need_no_space() {
    std::int64_t user_version = 0;
    {
        Statement read{db_, "PRAGMA user_version"};
        if (read.step()) {
            user_version = read.int64_at(0);
        }
    }
    exec(db_, fmt::format("PRAGMA user_version = {}", user_version), "reserve the spool's commit");
    if (const int rc = sqlite3_db_cacheflush(db_); rc != SQLITE_OK) {
        fail(db_, rc, "reserve the spool's commit");
    }
}

void Spool::drain(std::int64_t now, const std::function<void(const std::vector<Message>&)>& show) {
    Transaction transaction{db_};
    // A deliver that has created the file but not yet its table leaves an empty
    // database; creating the table here makes that an empty spool, not an error.
    ensure_schema();
    std::vector<Message> messages;
    {
        Statement select{db_,
                         "SELECT id, from_id, body FROM messages "
                         "WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds > ?1) "
                         "ORDER BY id"};
        select.bind(1, now);
        while (select.step()) {
            messages.push_back(Message{select.int64_at(0), select.text_at(1), select.text_at(2)});
        }
    }
    if (!messages.empty()) {
        Statement mark{db_, "UPDATE messages SET delivered = 1 WHERE id = ?1"};
        for (const auto& message : messages) {
            mark.bind(1, message.id);
            mark.step();
            mark.reset();
        }
        make_commit_need_no_space();
        // Shown while the write lock is still held: a failed write rolls back
        // and the messages wait for the next check instead of being lost, and
        // no concurrent check can pick them up in between.
        show(messages);
    }
    transaction.commit();
}

}  // namespace tove
