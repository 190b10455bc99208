// hook_chain: hands the command line and the suite's cases to the runner.

#include "suite/main.hpp"

#include "suite/cases.hpp"

#include "driver/process.hpp"
#include "driver/startable.hpp"
#include "live/registry.hpp"
#include "runner/run.hpp"
#include "text/utf8.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace suite {

int run_hook_chain(int argc, char** argv, const std::filesystem::path& tove) {
    const std::string notes =
        "Output of tove:\n"
        "    Each tove run keeps the first " +
        std::to_string(driver::output_kept_bytes >> 20) +
        " MiB of its standard output and of its\n"
        "    standard error; the rest is read, counted and reported as cut.\n"
        "    The pretty and terse reports show a long failure by its first and\n"
        "    last lines; --logfile FILE keeps the whole report.\n";
    // The suite's own options: each fills in what its cases read (see CaseRun in
    // suite/hook_chain.cpp).
    Settings settings{.tove = tove};
    std::vector<runner::OptionDef> options{
        {{"--timeout"},
         "SECS",
         "limit each child process a case starts to SECS\nseconds",
         false,
         [&settings](std::string_view value) { settings.run_time_limit = runner::seconds_value("--timeout", value); }},
        {{"--deep"},
         "",
         "run the deeper tier: each case beside other agents'\nperches, with VESK_HOME apart from HOME and\nseveral "
         "messages (before a release)",
         false,
         [&settings](std::string_view) { settings.deep = true; }},
        {{"--keep-failed"},
         "DIR",
         "keep what a failed case leaves behind in DIR/<case>\ninstead of removing it",
         false,
         [&settings](std::string_view value) {
             // Absolute, so the failure report names it wherever the reader stands.
             settings.keep_failed.emplace(std::filesystem::absolute(
                 text::utf8_path(runner::nonempty_value("--keep-failed", value, "a directory"))));
         }},
    };
    const std::vector<runner::Case> cases = suite::cases(settings);
    runner::run(argc, argv,
                {.name = "hook_chain",
                 .cases = cases,
                 .options = std::move(options),
                 .help_notes = notes,
                 .running_long_hint = "a tove run that never ends? --timeout SECS ends each one at SECS seconds",
                 // Ctrl-C: every tove group is killed, so that the cases end
                 // and say what they had done; after the report, every
                 // sandbox that is left is removed.
                 .interrupted = live::stop_runs,
                 .interrupted_ending = live::interrupt,
                 // A tove that cannot start fails every case at its first run
                 // with the system's word for it; one note first says why.
                 .cases_starting =
                     [&tove] {
                         if (const auto why = driver::why_cannot_start(tove))
                             std::cerr << "note: tove cannot start, so every case will fail at its first run: " + *why +
                                              "\n"
                                       << std::flush;
                     },
                 // info.json gives tove our pid, and a tove may wake its
                 // listener with a signal: a run's signal is noted in its
                 // record and the run goes on.
                 .signal_sent = live::signal_from,
                 // Whatever a case's processes left behind that no sandbox's
                 // release could place (it changed its home, say) ends with the run.
                 .cases_ended = live::end_all_strays});
    return 0;
}

}  // namespace suite
