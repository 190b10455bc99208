#pragma once
// What the tove tests need around the executable: a sandbox home with perches,
// a way to run tove as a child process (through the driver, see
// tests/support), and direct access to a spool. The sandbox and the spool
// access are written here rather than borrowed from the fixtures, so that tove
// is not judged by the code that lays out the suite's own sandboxes.

#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace tovetest {

struct Result {
    std::string out;
    std::string err;
    int code = -1;        // -1 when tove ended by a signal
    bool killed = false;  // it outlived the safety bound given to run_tove
};

// Variables to set over the inherited environment; nullopt removes one.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs built::tove with `args`, feeds it `input` and waits for it. A child that
// stops reading early is no error here: the result says what it did. With a
// `kill_after` bound, a child still running then is killed (so a hang fails a
// test instead of blocking it), and the result says so and holds no output.
Result run_tove(const std::vector<std::string>& args, const Env& env, std::string_view input,
                std::optional<std::chrono::milliseconds> kill_after = std::nullopt);

class Sandbox {
public:
    Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path tovery() const { return root_ / ".vesk" / "tovery"; }
    std::filesystem::path perch(std::string_view agent) const { return tovery() / agent; }

    // Lays out a perch as a registered agent has it: inbox/, info.json, ready.
    std::filesystem::path add_perch(std::string_view agent, std::string_view session) const;

    // HOME, USERPROFILE and VESK_HOME point into the sandbox; TOVE_SESSION_ID
    // is `session` or, without one, removed.
    Env env(std::optional<std::string> session = std::nullopt) const;

    Result deliver(std::string_view agent, std::string_view sender, std::string_view body) const;
    Result hook(std::string_view command, std::string_view event, std::optional<std::string> env_session = std::nullopt,
                std::optional<std::chrono::milliseconds> kill_after = std::nullopt) const;

    // Every entry below the root with its kind and size, sorted: two listings
    // differ when anything was created, removed or written.
    std::vector<std::string> listing() const;

private:
    support::TempDir dir_;
    std::filesystem::path root_;
};

// {"session_id":"S"} or, with a name, {"session_id":"S","hook_event_name":"N"}.
std::string event(std::string_view session, std::optional<std::string_view> name = std::nullopt);

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
bool present(const std::filesystem::path& path);

// A connection to a spool, opened the way any other reader opens it.
class SpoolDb {
public:
    explicit SpoolDb(const std::filesystem::path& path);
    SpoolDb(const SpoolDb&) = delete;
    SpoolDb& operator=(const SpoolDb&) = delete;
    ~SpoolDb();

    void exec(const std::string& sql);
    std::int64_t count(const std::string& sql);
    std::string text(const std::string& sql);
    void insert(std::string_view from, std::string_view body, std::int64_t created_at, std::int64_t ttl_seconds,
                std::int64_t delivered = 0);

private:
    sqlite3* db_ = nullptr;
};

}  // namespace tovetest
