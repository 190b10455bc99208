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

#include "fixtures/files.hpp"
#include "fixtures/spool.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <unistd.h>

namespace {

bool fail(const std::string& what, const char* why) {
    std::fprintf(stderr, "bench_reset_spool: %s: %s\n", what.c_str(), why);
    return false;
}

bool remove_if_present(const std::string& path) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
    return ::unlink(path.c_str()) == 0 || errno == ENOENT || fail("cannot remove " + path, std::strerror(errno));
}

// An empty sentinel, as the fixtures write one.
bool touch(const std::string& path) {
    try {
        fixtures::write_file(path, "");
        return true;
    } catch (const std::exception& error) {
        return fail("cannot create " + path, error.what());
    }
}

bool reset_rows(const std::string& path, long last) {
    try {
        fixtures::SpoolDb spool{path};
        spool.execute_batch("DELETE FROM messages WHERE id > " + std::to_string(last) +
                            "; UPDATE messages SET delivered = 0 WHERE id = " + std::to_string(last));
        return true;
    } catch (const std::exception& error) {
        return fail("cannot reset " + path, error.what());
    }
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
    bool ok = remove_if_present(spool) && remove_if_present(perch + "/.has-messages") && touch(perch + "/.idle-ready");
    if (ok && !none) {
        char* end = nullptr;
        const long last = std::strtol(argv[3], &end, 10);
        if (*end != '\0' || last < 0) {
            fail("LAST_ID must be a row id", argv[3]);
            return 2;
        }
        // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
        ok = (::link(argv[2], spool.c_str()) == 0 || fail("cannot link " + spool, std::strerror(errno))) &&
             reset_rows(spool, last) && (last == 0 || touch(perch + "/.has-messages"));
    }
    return ok ? 0 : 1;
}
