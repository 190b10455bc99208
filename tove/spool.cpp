#include "spool.hpp"

#include "files.hpp"
#include "names.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <utility>

// The settings that keep schema code from running (views and the trusted
// schema switch) came with SQLite 3.31; Debian 12 has 3.40.
#if SQLITE_VERSION_NUMBER < 3031000
#error "tove needs SQLite 3.31 or later"
#endif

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

// The messages shown cut (see drain), by id. Setting delivered on a row makes
// SQLite rewrite the whole row, so marking one too large for any check that
// way would need it whole in memory, twice: the very cost the cut avoids.
// Made only in a spool that has such a row.
constexpr std::string_view create_shown_cut_sql = "CREATE TABLE IF NOT EXISTS tove_shown_cut (id INTEGER PRIMARY KEY)";

// These as SQLite keeps them in sqlite_master: the statement without its
// IF NOT EXISTS.
std::string as_stored(std::string_view create) {
    constexpr std::string_view clause = " IF NOT EXISTS";
    std::string out{create};
    out.erase(out.find(clause), clause.size());
    return out;
}

// A sender is at most this long in a message shown cut: the room is for the body.
constexpr std::size_t cut_sender_bytes = 1024;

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

// One column of the messages table, read in place (SQLite's incremental I/O):
// the size of a value is known before any of it is read, and no more of it is
// read than is asked for, so a row of any size costs no more memory than the
// part of it a check can show.
class StoredText {
public:
    StoredText(sqlite3* db, const char* column) : db_(db), column_(column) {}
    StoredText(const StoredText&) = delete;
    StoredText& operator=(const StoredText&) = delete;
    ~StoredText() { sqlite3_blob_close(blob_); }

    // Moves to the row `id` and returns its value's size in bytes.
    std::size_t open(std::int64_t id) {
        const int rc = blob_ == nullptr ? sqlite3_blob_open(db_, "main", "messages", column_, id, 0, &blob_)
                                        : sqlite3_blob_reopen(blob_, id);
        if (rc != SQLITE_OK) {
            // A handle that failed to move is of no further use.
            sqlite3_blob_close(blob_);
            blob_ = nullptr;
            fail(db_, rc, "read a spool message");
        }
        return static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
    }

    // The first `bytes` bytes of the value at the current row.
    std::string read(std::size_t bytes) {
        std::string out(bytes, '\0');
        if (bytes != 0) {
            if (const int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(bytes), 0); rc != SQLITE_OK) {
                fail(db_, rc, "read a spool message");
            }
        }
        return out;
    }

private:
    sqlite3* db_;
    const char* column_;
    sqlite3_blob* blob_ = nullptr;
};

// The longest prefix of `text` for which `fits` holds (0 when none does), cut
// between UTF-8 sequences: a cut inside one backs off to its start, unless the
// bytes there are no sequence at all. `fits` holds for shorter prefixes of any
// prefix it holds for, so a binary search finds it.
std::size_t longest_prefix(std::string_view text, const std::function<bool(std::size_t)>& fits) {
    const auto boundary = [&](std::size_t n) {
        for (int back = 0;
             back < 3 && n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xc0u) == 0x80; ++back) {
            --n;
        }
        return n;
    };
    std::size_t low = 0;
    std::size_t high = text.size();
    while (low < high) {
        const std::size_t middle = low + (high - low + 1) / 2;
        if (fits(boundary(middle))) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return boundary(low);
}

// Row `id` cut to fit `budget` on its own: the sender to at most
// cut_sender_bytes, the body to what is left. `from` and `body` are at the row,
// of the sizes given.
Message cut_to_fit(std::int64_t id, StoredText& from, std::size_t from_size, StoredText& body, std::size_t body_size,
                   const Budget& budget) {
    const std::string sender = from.read(std::min(from_size, cut_sender_bytes));
    const std::string text = body.read(std::min(body_size, budget.room));
    // Measured with the most bytes the cut can leave out, so the count it
    // shows is never longer than the one measured.
    const std::uint64_t most_omitted = std::uint64_t{from_size} + body_size;
    const auto fits = [&](std::size_t sender_bytes, std::size_t body_bytes) {
        const Message probe{id, sender.substr(0, sender_bytes), text.substr(0, body_bytes), most_omitted};
        return budget.size_of(probe) <= budget.room;
    };
    const std::size_t sender_bytes = longest_prefix(sender, [&](std::size_t n) { return fits(n, 0); });
    const std::size_t body_bytes = longest_prefix(text, [&](std::size_t n) { return fits(sender_bytes, n); });
    return Message{id, sender.substr(0, sender_bytes), text.substr(0, body_bytes),
                   most_omitted - sender_bytes - body_bytes};
}

}  // namespace

Spool::Spool(const Dir& perch, Open mode) : path_((perch.path() / "spool.db").string()) {
    // SQLite would open a pipe in the spool's place and wait on it forever, and
    // write through a link to wherever it points: every file it may open here
    // must be a regular file or absent (regular_file_exists throws otherwise).
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        regular_file_exists(perch, std::string{"spool.db"} + suffix);
    }
    // SQLite opens by path. SQLITE_OPEN_NOFOLLOW makes it refuse a link in any
    // component of that path (it checks each with lstat, then opens the file
    // with O_NOFOLLOW), and without it SQLite resolves every link, the one at
    // spool.db included. Links above the perch are the user's own layout (a
    // temporary directory under /var on macOS, a data home moved elsewhere)
    // and must work; a link at the perch or at spool.db must not. So SQLite
    // gets the perch's parent with its links resolved, and NOFOLLOW.
    const std::string path =
        (resolved_directory(perch.path().parent_path()) / perch.path().filename() / "spool.db").string();
    // The unix VFS gives up on longer names with only "unable to open database
    // file"; the journal's name is longer still by "-journal".
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const std::size_t length = path.size() + 8;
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
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SpoolError(rc, fmt::format("cannot open spool {}: {}", path_, reason));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // The schema of a spool is whatever its last writer left: no trigger, view
    // or foreign key action of it runs here, no function it names is trusted,
    // and defensive mode keeps the schema from being written around SQLite.
    // (Triggers and views of the connection's own TEMP schema would still
    // run; tove makes none.)
    const struct {
        int option;
        int value;
        const char* what;
    } settings[] = {
        {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, "turn triggers off"},
        {SQLITE_DBCONFIG_ENABLE_VIEW, 0, "turn views off"},
        {SQLITE_DBCONFIG_ENABLE_FKEY, 0, "turn foreign key actions off"},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "stop trusting the schema"},
        {SQLITE_DBCONFIG_DEFENSIVE, 1, "turn defensive mode on"},
    };
    for (const auto& setting : settings) {
        int now = -1;
        if (sqlite3_db_config(db_, setting.option, setting.value, &now) != SQLITE_OK || now != setting.value) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw SpoolError(SQLITE_ERROR, fmt::format("cannot open spool {}: SQLite did not {}", path_, setting.what));
        }
    }
}

Spool::~Spool() { sqlite3_close_v2(db_); }

// Creates the schema in a spool that has none yet; throws when the spool has
// another. A deliver that has created the file but not yet its table leaves
// an empty database: that is an empty spool, not a foreign one.
void Spool::use_schema() {
    const auto foreign = [&](const std::string& what) {
        throw SpoolError(SQLITE_ERROR, fmt::format("cannot use spool {}: {}; tove uses only spools of its own schema "
                                                   "and leaves this one as it is",
                                                   path_, what));
    };
    {
        Statement encoding{db_, "PRAGMA encoding"};
        if (encoding.step() && encoding.text_at(0) != "UTF-8") {
            foreign(fmt::format("its text encoding is {}, not UTF-8", encoding.text_at(0)));
        }
    }
    static const std::string table_sql = as_stored(create_table_sql);
    static const std::string index_sql = as_stored(create_index_sql);
    static const std::string shown_cut_sql = as_stored(create_shown_cut_sql);
    bool has_table = false;
    bool has_index = false;
    has_shown_cut_ = false;
    {
        // Names are case-blind in SQL: MESSAGES is the messages table too.
        Statement objects{db_,
                          "SELECT type, name, lower(tbl_name), sql FROM sqlite_master "
                          "WHERE lower(name) IN ('messages', 'tove_shown_cut') "
                          "OR lower(tbl_name) IN ('messages', 'tove_shown_cut')"};
        while (objects.step()) {
            const std::string type = objects.text_at(0);
            const std::string name = objects.text_at(1);
            const std::string table = objects.text_at(2);
            const std::string sql = objects.text_at(3);  // empty for an index SQLite made itself
            if (type == "table" && name == "messages") {
                if (sql != table_sql) {
                    foreign("its messages table is not the one tove creates");
                }
                has_table = true;
            } else if (type == "table" && name == "tove_shown_cut") {
                if (sql != shown_cut_sql) {
                    foreign("its tove_shown_cut table is not the one tove creates");
                }
                has_shown_cut_ = true;
            } else if (type == "index" && name == "messages_delivered" && sql == index_sql) {
                has_index = true;
            } else if (type == "trigger") {
                // Never run (see the constructor): it changes nothing, but
                // whoever planted it may be counting on it.
                warn(fmt::format("ignoring trigger {} on the {} table of spool {}: tove runs no trigger",
                                 printable(name), table, path_));
            } else {
                const bool named_otherwise = sqlite3_stricmp(name.c_str(), table.c_str()) != 0;
                foreign(fmt::format("{} {}{} is not tove's", type, printable(name),
                                    named_otherwise ? fmt::format(" on its {} table", table) : ""));
            }
        }
    }
    if (!has_table) {
        exec(db_, create_table_sql, "create the messages table");
    }
    if (!has_index) {
        exec(db_, create_index_sql, "create the delivered index");
    }
}

void Spool::append(std::string_view from, std::string_view body, std::int64_t now) {
    Transaction transaction{db_};
    use_schema();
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

bool Spool::drain(std::int64_t now, const Budget& budget,
                  const std::function<void(const std::vector<Message>&)>& show) {
    Transaction transaction{db_};
    use_schema();
    std::vector<Message> messages;
    bool more_waiting = false;
    {
        Statement select{db_, fmt::format("SELECT id FROM messages "
                                          "WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds > ?1) "
                                          "{}ORDER BY id",
                                          has_shown_cut_ ? "AND id NOT IN (SELECT id FROM tove_shown_cut) " : "")};
        select.bind(1, now);
        StoredText from{db_, "from_id"};
        StoredText body{db_, "body"};
        std::size_t room = budget.room;
        while (select.step()) {
            const std::int64_t id = select.int64_at(0);
            const std::size_t from_size = from.open(id);
            const std::size_t body_size = body.open(id);
            // Read only once it may fit: size_of counts at least these bytes.
            if (std::uint64_t{from_size} + body_size <= room) {
                Message message{id, from.read(from_size), body.read(body_size)};
                if (const std::size_t size = budget.size_of(message); size <= room) {
                    room -= size;
                    messages.push_back(std::move(message));
                    continue;
                }
            }
            if (!messages.empty()) {
                // It waits for the next drain, which starts with it.
                more_waiting = true;
                break;
            }
            // It does not fit even alone, and would block every message
            // after it: shown cut, and recorded in tove_shown_cut. Its row
            // keeps it whole, with delivered 0: it never reached the agent whole.
            messages.push_back(cut_to_fit(id, from, from_size, body, body_size, budget));
            more_waiting = select.step();
            break;
        }
    }
    if (!messages.empty()) {
        Statement mark{db_, "UPDATE messages SET delivered = 1 WHERE id = ?1"};
        for (const auto& message : messages) {
            if (message.omitted_bytes != 0) {
                exec(db_, create_shown_cut_sql, "create the table of messages shown cut");
                Statement record{db_, "INSERT INTO tove_shown_cut (id) VALUES (?1)"};
                record.bind(1, message.id);
                record.step();
                continue;
            }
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
    return more_waiting;
}

}  // namespace tove
