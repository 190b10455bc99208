/*
 * Runs each case on a thread of its own, up to the worker count at once, and turns the results
 * into reporter events and a tally on the calling thread. run_cases repeats three steps: fill the
 * free slots, sleep until a case is done or a long-running notice is due, then join and report.
 * The case's thread fills its entry's result in run_one and then sets done under the mutex. An
 * exception from an event or a thread start is held until no case is running, then rethrown.
 */
#include "runner/schedule.hpp"

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/run.hpp"

#include "located/located.hpp"
#include "os/thread.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// The table outlives every case thread, so a view of its name stays valid.
thread_local std::string_view running_case_name;

// The kernel's limit is 16 bytes including the terminating zero.
constexpr std::size_t thread_name_max = 15;

// How a case ended, kept until the reporter has been told.
struct Outcome {
    bool passed = false;
    std::chrono::nanoseconds duration{};
    std::string message;
    std::string output;
};

// One case in flight. `noticed` is touched by the scheduler's thread only, while `result` is
// written by the case's thread without the lock, so it may be read only after the join.
struct Running {
    const Case* the_case;
    Clock::time_point started;
    bool noticed = false;  // the long-running notice was given
    bool done = false;     // guarded by the scheduler's mutex
    Outcome result;
    std::thread thread;
};

// A null `where` leaves the place out. The heading already ends in a line break, so back() is
// valid and an empty message adds no second break.
std::string failure_text(std::string_view name, const std::string& message, const std::source_location* where) {
    std::string text = where != nullptr ? fmt::format("case '{}' failed at {}:{}:{}:\n", name, where->file_name(),
                                                      where->line(), where->column())
                                        : fmt::format("case '{}' failed:\n", name);
    text += message;
    if (text.back() != '\n') text += '\n';
    return text;
}

// Everything a case throws is caught here, on its own thread, so a case can
// only ever fail itself.
void run_one(Running& running, bool capture) {
    const std::string name = thread_name_for(running.the_case->name);
    // Naming is a courtesy to debuggers and ps; a refusal changes nothing.
    os::set_thread_name(name);

    // Declared before the sink that is given it, so it outlives the sink.
    std::string printed;
    std::optional<ThreadCapture> sink;
    if (capture) sink.emplace(printed);

    Outcome& result = running.result;
    const Case& the_case = *running.the_case;
    running_case_name = the_case.name;
    const Clock::time_point start = Clock::now();
    std::string head;
    try {
        the_case.entry();
        result.passed = true;
    } catch (const Failure& failure) {
        result.message = failure.message();
        head = failure_text(the_case.name, result.message, &failure.where());
    } catch (const std::exception& error) {
        result.message = error.what();
        // A fixture or driver step's error names the suite line of the step.
        const auto* located = dynamic_cast<const located::Located*>(&error);
        // The cast succeeds only when the thrown type also derives from Located; other exceptions
        // get a heading without a place.
        head = failure_text(the_case.name, result.message, located != nullptr ? &located->where() : nullptr);
    } catch (...) {
        result.message = "unknown failure";
        head = failure_text(the_case.name, result.message, nullptr);
    }
    result.duration = Clock::now() - start;
    // Ends the capture before `printed` is read.
    sink.reset();
    if (!result.passed) result.output = head + printed;
}

}  // namespace

// The name is thread-local and set by run_one, so a thread that a case starts itself sees an empty
// name.
std::string_view current_case_name() noexcept { return running_case_name; }

std::string thread_name_for(std::string_view case_name) {
    return std::string{text::cut_utf8(case_name, thread_name_max)};
}

Tally run_cases(std::span<const Case> cases, const ScheduleSettings& settings, report::Reporter& reporter) {
    // With 0 workers no case would ever start, and the loop would end at once with an empty tally.
    const std::size_t workers = std::max<std::size_t>(settings.workers, 1);
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Running> running;  // stable addresses: each thread holds a reference to its entry
    std::size_t next = 0;
    std::exception_ptr error;
    Tally tally;

    // After a failed event nothing more is reported, but every started thread is still joined.
    const auto report = [&](auto&& event) {
        if (error) return;
        try {
            event();
        } catch (...) {
            error = std::current_exception();
        }
    };

    for (;;) {
        while (!error && next < cases.size() && running.size() < workers &&
               (settings.stop == nullptr || !settings.stop->load())) {
            const Case& the_case = cases[next++];
            report([&] { reporter.case_started(the_case.name); });
            if (error) break;
            Running& entry = running.emplace_back(Running{&the_case, Clock::now(), false, false, {}, {}});
            try {
                entry.thread = std::thread([&entry, &mutex, &changed, capture = settings.capture] {
                    run_one(entry, capture);
                    const std::lock_guard lock{mutex};
                    entry.done = true;
                    changed.notify_one();
                });
            } catch (...) {
                // The entry has no thread that could set done, so leaving it in the list would
                // keep the loop waiting forever.
                running.pop_back();
                error = std::current_exception();
            }
        }
        if (running.empty()) break;

        {
            std::unique_lock lock{mutex};
            const auto any_done = [&] {
                return std::any_of(running.begin(), running.end(), [](const Running& entry) { return entry.done; });
            };
            // The earliest notice still to give. With cases started at 0 s and 10 s and a
            // threshold of 60 s, the wait ends at 60 s at the latest, and the next one at 70 s.
            // Once every running case has had its notice there is no deadline, only the wait for
            // an end.
            std::optional<Clock::time_point> deadline;
            for (const Running& entry : running) {
                if (entry.noticed) continue;
                const auto due = entry.started + settings.long_running_after;
                if (!deadline || due < *deadline) deadline = due;
            }
            if (deadline) {
                changed.wait_until(lock, *deadline, any_done);
            } else {
                changed.wait(lock, any_done);
            }
        }

        const Clock::time_point now = Clock::now();
        // One wake-up may stand for several finished cases, so the whole list is checked. The
        // mutex is held just to read done, so a slow reporter does not block threads that are
        // finishing.
        for (auto it = running.begin(); it != running.end();) {
            bool done = false;
            {
                const std::lock_guard lock{mutex};
                done = it->done;
            }
            if (done) {
                it->thread.join();
                ++(it->result.passed ? tally.passed : tally.failed);
                const Outcome& outcome = it->result;
                report([&] {
                    reporter.case_ended(report::CaseEnd{it->the_case->name, outcome.passed, outcome.duration,
                                                        outcome.message, outcome.output});
                });
                // Only after the event: the CaseEnd views point into this entry's strings.
                it = running.erase(it);
                continue;
            }
            if (!it->noticed && now - it->started >= settings.long_running_after) {
                // Set even when an earlier error silences the event; otherwise the passed deadline
                // would make each following wait return at once.
                it->noticed = true;
                report([&] { reporter.case_running_long(it->the_case->name, now - it->started); });
            }
            ++it;
        }
    }
    if (error) std::rethrow_exception(error);
    return tally;
}

}  // namespace runner
