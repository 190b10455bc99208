// A tove that writes down what one run was given (its arguments, the four
// variables the suite sets, its standard input) and what its sandbox held as it
// started (every entry, each file's bytes, the spool's rows), as one JSON file
// in $HOOK_CHAIN_CONTRACT_RECORDS, then becomes the reference tove with the
// same arguments and the same input, so that every case runs as it would
// against the reference. Runs follow one another (the test runs the suite with
// one thread), so the records are numbered in the order of the runs.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#ifndef TOVE_REFERENCE
#error "TOVE_REFERENCE must name the reference tove"
#endif

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
    const std::string line = "tove_recorder: " + what + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(125);
}

std::string read_all(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("cannot read standard input");
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, const std::string& bytes, const std::string& what) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("cannot write " + what);
        done += static_cast<std::size_t>(n);
    }
}

// The first free DIR/NNNN.json, made with O_EXCL, and its descriptor.
std::pair<fs::path, int> next_record(const fs::path& dir) {
    for (int n = 1; n < 10000; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d", n);
        const fs::path path = dir / name;
        const int fd = ::open((path.string() + ".json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return {path, fd};
        if (errno != EEXIST) die("cannot create a record in " + dir.string());
    }
    die("too many records in " + dir.string());
}

nlohmann::ordered_json spool_rows(const fs::path& path) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return "cannot open";
    }
    sqlite3_stmt* statement = nullptr;
    const char* sql = "SELECT from_id, body, created_at, ttl_seconds, delivered FROM messages ORDER BY id";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            nlohmann::ordered_json row = nlohmann::ordered_json::array();
            for (int column = 0; column < 5; ++column) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                row.push_back(text != nullptr ? std::string(text) : std::string());
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    return rows;
}

nlohmann::ordered_json sandbox(const fs::path& home) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(home)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        nlohmann::ordered_json entry;
        entry["path"] = path.lexically_relative(home).generic_string();
        const fs::file_status status = fs::symlink_status(path);
        if (fs::is_directory(status)) {
            entry["kind"] = "directory";
        } else if (fs::is_regular_file(status)) {
            entry["kind"] = "file";
            if (path.filename() == "spool.db") {
                entry["rows"] = spool_rows(path);
            } else {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) die("cannot open " + path.string());
                entry["bytes"] = read_all(fd);
                ::close(fd);
            }
        } else {
            entry["kind"] = "other";
        }
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

int record_and_run(int argc, char** argv) {
    argv[0] = const_cast<char*>(TOVE_REFERENCE);
    const char* records = std::getenv("HOOK_CHAIN_CONTRACT_RECORDS");
    if (records == nullptr) {
        ::execv(TOVE_REFERENCE, argv);
        die("cannot exec " TOVE_REFERENCE);
    }
    const std::string input = read_all(0);

    nlohmann::ordered_json record;
    record["args"] = std::vector<std::string>(argv + 1, argv + argc);
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (const char* name : {"HOME", "USERPROFILE", "VESK_HOME", "TOVE_SESSION_ID"}) {
        const char* value = std::getenv(name);
        env[name] = value != nullptr ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
    }
    record["env"] = env;
    record["stdin"] = input;
    if (const char* home = std::getenv("HOME")) record["sandbox"] = sandbox(home);

    const auto [path, fd] = next_record(records);
    write_all(fd, record.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", "the record");
    ::close(fd);

    // The reference reads the same input from a file in place of the pipe.
    const std::string input_path = path.string() + ".stdin";
    const int in = ::open(input_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0) die("cannot create " + input_path);
    write_all(in, input, input_path);
    if (::lseek(in, 0, SEEK_SET) != 0) die("cannot rewind " + input_path);
    if (::dup2(in, 0) < 0) die("cannot put " + input_path + " on standard input");
    ::execv(TOVE_REFERENCE, argv);
    die("cannot exec " TOVE_REFERENCE);
}

int main(int argc, char** argv) {
    try {
        return record_and_run(argc, argv);
    } catch (const std::exception& error) {
        errno = 0;
        die(error.what());
    }
}
