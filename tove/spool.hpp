#pragma once
// An agent's spool: the SQLite file spool.db in its perch, one row per message.
// Every change happens inside a BEGIN IMMEDIATE transaction, so concurrent
// delivers and checks queue up on the write lock instead of interleaving.
//
// Other programs write spools too, so tove runs no schema code it did not
// write: triggers and views are off, and the schema must be tove's own (the
// messages and tove_shown_cut tables byte for byte as tove creates them, no
// index on them but tove's, UTF-8 text). A spool with any other schema is
// left alone: every use of it throws, naming what is foreign, and its rows
// stay as they are.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tove {

// An SQLite failure: what() is "cannot <action>: <SQLite's message>".
class SpoolError : public std::runtime_error {
public:
    SpoolError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

struct Message {
    std::int64_t id = 0;
    std::string from;
    std::string body;
    // Bytes of the stored sender and body that `from` and `body` leave out:
    // 0 but for a message too large for any check, which is shown cut.
    std::uint64_t omitted_bytes = 0;
};

// What one drain may take: `room` bytes, each message counted by `size_of`,
// which never counts fewer bytes than the message's sender and body hold (so
// a message is measured only once it is known that it may fit).
struct Budget {
    std::size_t room = 0;
    std::function<std::size_t(const Message&)> size_of;
};

class Dir;

class Spool {
public:
    enum class Open { create, existing };

    // The spool.db of `perch`. Throws when the spool, or a file SQLite keeps
    // beside it, is not a regular file (a link, a pipe...). append and drain
    // throw when its schema is not tove's (above).
    Spool(const Dir& perch, Open mode);
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool();

    // Stores one undelivered message that never expires.
    void append(std::string_view from, std::string_view body, std::int64_t now);

    // Takes the undelivered, unexpired messages that fit `budget`, in id
    // order, marks them delivered and hands them to `show` before the
    // transaction commits. The first message that does not fit waits, with
    // all after it, for the next drain; one too large to fit even alone is
    // taken cut (sender and body shortened to fit, omitted_bytes set) and
    // recorded in the table tove_shown_cut instead, its row left whole and
    // undelivered, so no message blocks the others. If `show` throws, the
    // transaction rolls back and the messages stay waiting for the next drain.
    // With nothing waiting, `show` is not called. Returns whether messages
    // were left waiting.
    bool drain(std::int64_t now, const Budget& budget, const std::function<void(const std::vector<Message>&)>& show);

private:
    void use_schema();
    void make_commit_need_no_space();

    sqlite3* db_ = nullptr;
    std::string path_;
    bool has_shown_cut_ = false;  // the spool has a tove_shown_cut table (see drain)
};

}  // namespace tove
