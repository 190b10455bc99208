// bench_fixture: what bench/run needs from the fixtures, so that the benchmark's
// data home holds the bytes the suite's sandboxes hold and its spools are made
// with the suite's table statement, each from its one home in fixtures/.
//
//   bench_fixture home DIR TOVE AGENT SESSION   DIR (new) becomes a sandbox home
//                                               for TOVE with AGENT's perch, its
//                                               record bound to SESSION
//   bench_fixture spool-table                   prints the spool's table statement

#include "fixtures/perch.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/spool.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The fixtures make a sandbox under the temporary directory and remove it when
// the handle goes; the benchmark's home must stay where bench/run wants it, so
// it is a copy, made before the handle goes.
void lay_out_home(const fs::path& dir, const fs::path& tove, const char* agent, const char* session) {
    if (fs::exists(fs::symlink_status(dir))) throw std::runtime_error(dir.string() + " already exists");
    const auto sandbox = fixtures::setup_home(tove);
    fs::copy(sandbox.path(), dir, fs::copy_options::recursive);
    fixtures::create_agent(dir, agent, session);
}

int usage() {
    std::fputs("usage: bench_fixture home DIR TOVE AGENT SESSION | bench_fixture spool-table\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2 && std::strcmp(argv[1], "spool-table") == 0) {
            std::cout << fixtures::spool_table_sql << std::flush;
            return std::cout ? 0 : 1;
        }
        if (argc == 6 && std::strcmp(argv[1], "home") == 0) {
            lay_out_home(argv[2], argv[3], argv[4], argv[5]);
            return 0;
        }
        return usage();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_fixture: %s\n", error.what());
        return 1;
    }
}
