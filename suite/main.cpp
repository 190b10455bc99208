// hook_chain: hands the command line and the suite's cases to the runner.

#include "suite/cases.hpp"

#include "driver/process.hpp"
#include "runner/run.hpp"

#include <filesystem>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    const std::string notes =
        "Output of tove:\n"
        "    Each tove run keeps the first " + std::to_string(driver::output_kept_bytes >> 20) +
        " MiB of its standard output and of its\n"
        "    standard error; the rest is read, counted and reported as cut.\n";
    runner::run(argc, argv, suite::cases(),
                {.set_child_timeout = suite::set_run_time_limit,
                 .set_keep_failed =
                     [](const std::optional<std::string>& dir) {
                         // Absolute, so the failure report names it wherever the reader stands.
                         if (dir) suite::set_keep_failed_dir(std::filesystem::absolute(*dir));
                     },
                 .help_notes = notes});
    return 0;
}
