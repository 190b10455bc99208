// bench_reset_spool: puts the benchmark agent's perch back into a known state
// before each timed tove run (hyperfine --prepare, not timed). A program rather
// than a script because it runs before every timed run: one exec instead of six
// keeps bench/run within its time on a loaded machine.
//
//   bench_reset_spool PERCH none            no spool.db at all
//   bench_reset_spool PERCH SPOOL LAST_ID   SPOOL becomes the perch's spool.db (a
//                                           hard link, so it keeps what tove adds,
//                                           such as its index); rows after LAST_ID
//                                           (a deliver's) go and row LAST_ID waits again
//
// Both leave .idle-ready (the agent went idle at its last stop) and, when a row
// waits, .has-messages (as deliver left it), so hook-check has both to clear.

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool fail(const std::string& what, const char* why) {
    std::fprintf(stderr, "bench_reset_spool: %s: %s\n", what.c_str(), why);
    return false;
}

bool remove_if_present(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT || fail("cannot remove " + path, std::strerror(errno));
}

bool touch(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("cannot create " + path, std::strerror(errno));
    ::close(fd);
    return true;
}

bool reset_rows(const std::string& path, long last) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        const std::string sql = "DELETE FROM messages WHERE id > " + std::to_string(last) +
                                "; UPDATE messages SET delivered = 0 WHERE id = " + std::to_string(last);
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    const std::string why = rc == SQLITE_OK ? "" : (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return rc == SQLITE_OK || fail("cannot reset " + path, why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const bool none = argc == 3 && std::strcmp(argv[2], "none") == 0;
    if (!none && argc != 4) {
        std::fputs("usage: bench_reset_spool PERCH none | PERCH SPOOL LAST_ID\n", stderr);
        return 2;
    }
    const std::string perch = argv[1];
    const std::string spool = perch + "/spool.db";
    bool ok = remove_if_present(spool) && remove_if_present(perch + "/.has-messages") &&
              touch(perch + "/.idle-ready");
    if (ok && !none) {
        char* end = nullptr;
        const long last = std::strtol(argv[3], &end, 10);
        if (*end != '\0' || last < 0) {
            fail("LAST_ID must be a row id", argv[3]);
            return 2;
        }
        ok = (::link(argv[2], spool.c_str()) == 0 || fail("cannot link " + spool, std::strerror(errno))) &&
             reset_rows(spool, last) && (last == 0 || touch(perch + "/.has-messages"));
    }
    return ok ? 0 : 1;
}
