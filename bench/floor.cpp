// bench_floor: hook_chain's seven cases without the runner.
//
// The very case functions the suite runs (suite/cases.hpp), with the project's
// own driver and fixtures: the same sandbox homes and files, the same nine tove
// runs, the same checks of what tove printed and left behind, the same
// removal. What is left out is the runner: its options, its watch for long
// runs, capturing each case's output, the report. As in the runner, a fixed
// pool of N workers takes the cases in name order; what the cases write to
// std::cout about each run is dropped unseen. So hook_chain / bench_floor is
// what the runner costs, and the floor cannot drift from the suite.
//
//   bench_floor TOVE [-j N]     N workers (default 1)
//
// A case that fails is named on standard error and makes the exit status 1: a
// floor measured against a tove that fails the suite would mean nothing.

#include "suite/cases.hpp"

#include "driver/tove.hpp"
#include "live/registry.hpp"
#include "os/interrupt.hpp"
#include "runner/check.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set when a signal ends the run: no case starts after it, and the cases it cut
// short are not reported as failed.
std::atomic<bool> interrupted{false};

// Takes every character and keeps none: std::cout for the cases' run records,
// which the suite captures per case and shows only for a failure.
class Discard : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Names the case that failed and why on standard error; called in its catch.
void report_failure(const std::string& name) {
    try {
        throw;
    } catch (const runner::Failure& failure) {
        std::fprintf(stderr, "bench_floor: case '%s' failed at %s:%u: %s\n", name.c_str(), failure.where().file_name(),
                     static_cast<unsigned>(failure.where().line()), failure.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_floor: case '%s' failed: %s\n", name.c_str(), error.what());
    } catch (...) {
        std::fprintf(stderr, "bench_floor: case '%s' failed: unknown failure\n", name.c_str());
    }
}

int usage() {
    std::fputs("usage: bench_floor TOVE [-j N]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) return usage();
    unsigned workers = 1;
    if (argc == 4) {
        if (std::strcmp(argv[2], "-j") != 0) return usage();
        char* end = nullptr;
        const unsigned long parsed = std::strtoul(argv[3], &end, 10);
        if (*end != '\0' || parsed == 0 || parsed > 64) return usage();
        workers = static_cast<unsigned>(parsed);
    }
    // The tove the cases start: the one named on the command line.
    const suite::Settings settings{.tove = argv[1]};
    if (!settings.tove.is_absolute()) {
        std::fputs("bench_floor: TOVE must be an absolute path\n", stderr);
        return 2;
    }
    // As the runner does: a write to a closed pipe fails with EPIPE instead of
    // ending the process.
    os::ignore_sigpipe();
    Discard discard;
    std::cout.rdbuf(&discard);

    const std::vector<runner::Case> cases = suite::cases(settings);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < cases.size() && !interrupted; i = next++) {
            const std::string name{cases[i].name};
            try {
                cases[i].entry();
            } catch (...) {
                if (interrupted) return;
                report_failure(name);
                failed = true;
            }
        }
    };
    {
        // Ctrl-C, SIGTERM or SIGHUP in the middle: no case starts after it,
        // every tove run ends and every sandbox goes, as in the suite, and the
        // process dies of the signal.
        const os::InterruptWatch interrupts{[](std::string_view) {
            interrupted = true;
            live::interrupt();
        }};
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
        work();
        for (auto& thread : threads) thread.join();
        // As the suite does after its last case: whatever a tove run left
        // running outside its group ends here.
        live::end_all_strays();
    }
    std::cout.rdbuf(nullptr);
    return failed ? 1 : 0;
}
