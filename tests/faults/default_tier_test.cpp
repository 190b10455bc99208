// The default tier as every tove run meets it, pinned: the arguments, the
// suite's variables, the input and every entry of the sandbox home with its
// bytes, run by run in the table's order (tests/faults/golden/default_tier.txt).
// Users' CI compares runs of the suite across versions, so none of this may
// change by accident; the deeper tier (--deep) has its own surroundings and
// leaves these alone. The checks' messages are pinned by the fault matrix's
// rows, each of which expects a message byte for byte.

#include "support/built.hpp"
#include "support/files.hpp"
#include "support/launch.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the suite against the recording tove (tove_faulty's `record`, which
// then hands each run to the reference) and returns the records.
std::string records_of_a_run(const std::vector<std::string>& args) {
    const support::TempDir work{"hook_chain_default_tier_"};
    fs::create_directory(work.path() / "tmp");
    support::Launch launch;
    launch.drop_inherited = [](std::string_view name) {
        return name.starts_with("HOOK_CHAIN_") || name == "TMPDIR" || name == "TMP" || name == "TEMP" ||
               name == "TEMPDIR";
    };
    launch.program = built::faulty;
    launch.args = args;
    launch.env = {{"TMPDIR", (work.path() / "tmp").string()},
                  {"HOOK_CHAIN_FAULT", "any:record"},
                  {"HOOK_CHAIN_FAULT_TEXT", (work.path() / "record").string()},
                  {"HOOK_CHAIN_CANARY", "inherited"}};
    launch.stdout_path = work.path() / "stdout";
    launch.stderr_path = work.path() / "stderr";
    std::vector<std::thread> copiers;
    const pid_t pid = support::start(launch, copiers);
    const auto exit = support::wait_for(pid, 300s);
    for (auto& copier : copiers) copier.join();
    EXPECT_TRUE(exit && support::describe(*exit) == "exit 0")
        << "the suite against the recording tove: " << (exit ? support::describe(*exit) : "did not end") << "\n"
        << support::read_file_or_empty(work.path() / "stdout").substr(0, 4000);
    return support::read_file_or_empty(work.path() / "record");
}

TEST(DefaultTier, every_run_meets_the_sandbox_variables_and_input_it_always_has) {
    const std::string records = records_of_a_run({"--test-threads", "1"});
    const std::string golden = support::read_file(HOOK_CHAIN_DEFAULT_TIER_GOLDEN);
    if (records != golden) {
        const fs::path actual = fs::path{HOOK_CHAIN_DEFAULT_TIER_GOLDEN}.filename().string() + ".actual";
        std::ofstream{actual, std::ios::binary} << records;
        ADD_FAILURE() << "the default tier changed: what tove met is in " << fs::absolute(actual)
                      << "; compare it with " << HOOK_CHAIN_DEFAULT_TIER_GOLDEN
                      << " (the default tier must stay as it is: only a fault of the pin itself is fixed by "
                         "copying it over)";
    }
}

TEST(DefaultTier, the_deeper_tier_lays_out_other_surroundings) {
    // The pin above pins something: the same record, taken in the deeper
    // tier, differs from it.
    const std::string records = records_of_a_run({"--test-threads", "1", "--deep"});
    EXPECT_NE(records, support::read_file(HOOK_CHAIN_DEFAULT_TIER_GOLDEN));
    EXPECT_EQ(records.find("VESK_HOME=<home>/.vesk"), std::string::npos) << records.substr(0, 2000);
}

}  // namespace
