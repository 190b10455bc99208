#pragma once
// An agent's spool: the SQLite file spool.db in its perch, one row per message.
// Every change happens inside a BEGIN IMMEDIATE transaction, so concurrent
// delivers and checks queue up on the write lock instead of interleaving.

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
};

class Spool {
public:
    enum class Open { create, existing };

    Spool(const std::filesystem::path& path, Open mode);
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool();

    // Stores one undelivered message that never expires.
    void append(std::string_view from, std::string_view body, std::int64_t now);

    // Marks every undelivered, unexpired message delivered and hands them, in
    // id order, to `show` before the transaction commits. If `show` throws, the
    // transaction rolls back and the messages stay waiting for the next drain.
    // With nothing waiting, `show` is not called.
    void drain(std::int64_t now, const std::function<void(const std::vector<Message>&)>& show);

private:
    void ensure_schema();
    void make_commit_need_no_space();

    sqlite3* db_ = nullptr;
    std::string path_;
};

}  // namespace tove
