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
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// What a worker is running, for the long-running notice; guarded by the
// scheduler's mutex.
struct Slot {
    const Case* the_case = nullptr;  // none: between cases
    Clock::time_point started;
    bool noticed = false;  // the long-running notice was given
};

std::string failure_text(std::string_view name, const std::string& message, const std::source_location* where) {
    std::string text = where != nullptr ? fmt::format("case '{}' failed at {}:{}:{}:\n", name, where->file_name(),
                                                      where->line(), where->column())
                                        : fmt::format("case '{}' failed:\n", name);
    text += message;
    if (text.back() != '\n') text += '\n';
    return text;
}

// Everything a case throws is caught here, on the worker that runs it, so a
// case can only ever fail itself.
Outcome run_one(const Case& the_case, bool capture) {
    const std::string name = thread_name_for(the_case.name);
    // Naming is a courtesy to debuggers and ps; a refusal changes nothing.
    os::set_thread_name(name);

    std::string printed;
    std::optional<ThreadCapture> sink;
    if (capture) sink.emplace(printed);

    Outcome result;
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
        head = failure_text(the_case.name, result.message, located != nullptr ? &located->where() : nullptr);
    } catch (...) {
        result.message = "unknown failure";
        head = failure_text(the_case.name, result.message, nullptr);
    }
    result.duration = Clock::now() - start;
    running_case_name = {};
    sink.reset();
    if (!result.passed) result.output = head + printed;
    return result;
}

}  // namespace

std::string_view current_case_name() noexcept { return running_case_name; }

std::string thread_name_for(std::string_view case_name) {
    return std::string{text::cut_utf8(case_name, thread_name_max)};
}

Tally run_cases(std::span<const Case> cases, const ScheduleSettings& settings, report::Reporter& reporter) {
    const std::size_t workers = std::min(std::max<std::size_t>(settings.workers, 1), cases.size());
    std::mutex mutex;  // guards everything below and every call to the reporter
    std::condition_variable changed;
    std::vector<Slot> slots(workers);
    std::size_t next = 0;
    std::size_t workers_left = 0;
    // Whether the calling thread waits with no deadline, so that a case
    // starting must wake it to have its long run noticed.
    bool watch_idle = false;
    std::exception_ptr error;
    Tally tally;

    // After a failed event nothing more is reported and no case starts, but
    // the running ones are waited for. Called under the mutex.
    const auto report = [&](auto&& event) {
        if (error) return;
        try {
            event();
        } catch (...) {
            error = std::current_exception();
        }
    };

    // Each worker takes the next case as soon as it is free: the hand-over
    // from one case to the next wakes no other thread.
    const auto work = [&](Slot& slot) {
        std::unique_lock lock{mutex};
        for (;;) {
            if (error || next == cases.size() || (settings.stop != nullptr && settings.stop->load())) break;
            const Case& the_case = cases[next++];
            report([&] { reporter.case_started(the_case.name); });
            if (error) break;
            slot = Slot{&the_case, Clock::now(), false};
            const bool wake_watch = watch_idle;
            lock.unlock();
            if (wake_watch) changed.notify_one();
            const Outcome outcome = run_one(the_case, settings.capture);
            lock.lock();
            slot.the_case = nullptr;
            ++(outcome.passed ? tally.passed : tally.failed);
            report([&] {
                reporter.case_ended(
                    report::CaseEnd{the_case.name, outcome.passed, outcome.duration, outcome.message, outcome.output});
            });
        }
        if (--workers_left == 0) changed.notify_one();
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (Slot& slot : slots) {
        try {
            // Counted before it starts, so that the wait below cannot end early.
            const std::lock_guard lock{mutex};
            ++workers_left;
            threads.emplace_back(work, std::ref(slot));
        } catch (...) {
            const std::lock_guard lock{mutex};
            --workers_left;
            if (!error) error = std::current_exception();
            break;
        }
    }

    // The calling thread tells of long runs until the last worker has left.
    {
        std::unique_lock lock{mutex};
        while (workers_left > 0) {
            std::optional<Clock::time_point> deadline;
            for (const Slot& slot : slots) {
                if (slot.the_case == nullptr || slot.noticed) continue;
                const auto due = slot.started + settings.long_running_after;
                if (!deadline || due < *deadline) deadline = due;
            }
            watch_idle = !deadline;
            if (deadline) {
                changed.wait_until(lock, *deadline);
            } else {
                changed.wait(lock);
            }
            watch_idle = false;
            const Clock::time_point now = Clock::now();
            for (Slot& slot : slots) {
                if (slot.the_case == nullptr || slot.noticed || now - slot.started < settings.long_running_after)
                    continue;
                slot.noticed = true;
                report([&] { reporter.case_running_long(slot.the_case->name, now - slot.started); });
            }
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (error) std::rethrow_exception(error);
    return tally;
}

}  // namespace runner
