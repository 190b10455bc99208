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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel's limit is 16 bytes including the terminating zero.
constexpr std::size_t thread_name_max = 15;

// How a case ended, kept until the reporter has been told.
struct Outcome {
    bool passed = false;
    std::chrono::nanoseconds duration{};
    std::string message;
    std::string position;  // of the failed check or step: "FILE:LINE:COLUMN", or empty
    std::string printed;   // what the case printed, when it did not pass
    std::vector<std::string> notes;
};

// What a worker is running, for the long-running notice and an interrupted
// run's report; guarded by the scheduler's mutex.
struct Slot {
    const Case* the_case = nullptr;  // none: between cases
    Clock::time_point started;
    bool noticed = false;  // the long-running notice was given
    std::shared_ptr<const CaseLog> log;
};

// The scheduler's state, shared with its workers: after an interruption a
// worker whose case did not end in time is left running, and may still come
// back to it after run_cases has returned.
struct Shared {
    std::mutex mutex;  // guards everything below and every call to the reporter
    std::condition_variable changed;
    std::vector<Slot> slots;
    std::size_t next = 0;
    std::size_t workers_left = 0;
    // Whether the calling thread waits with no deadline, so that a case
    // starting must wake it to have its long run noticed.
    bool watch_idle = false;
    // Set when the interruption's grace ran out: the workers still running
    // touch nothing but this state again, the reporter least of all.
    bool abandoned = false;
    std::exception_ptr error;
    Tally tally;
};

// "FILE:LINE:COLUMN" of a failure, or empty when it has no known place.
std::string position_of(const std::source_location* where) {
    if (where == nullptr) return {};
    return fmt::format("{}:{}:{}", where->file_name(), where->line(), where->column());
}

std::string failure_text(std::string_view name, const std::string& message, const std::string& position) {
    std::string text = position.empty() ? fmt::format("case '{}' failed:\n", name)
                                        : fmt::format("case '{}' failed at {}:\n", name, position);
    text += message;
    if (text.back() != '\n') text += '\n';
    return text;
}

// A case the interruption cut short: where it stood, and what it had printed.
// What its last step then said (the killed tove's exit code, say) is the
// interruption's doing, not a finding.
std::string cut_short_text(std::string_view name, const std::string& position) {
    return position.empty() ? fmt::format("case '{}' was cut short:\n", name)
                            : fmt::format("case '{}' was cut short at {}:\n", name, position);
}

// Everything a case throws is caught here, on the worker that runs it, so a
// case can only ever fail itself.
Outcome run_one(const Case& the_case, bool capture, const std::shared_ptr<CaseLog>& log) {
    const std::string name = thread_name_for(the_case.name);
    // Naming is a courtesy to debuggers and ps; a refusal changes nothing.
    os::set_thread_name(name);

    std::optional<ThreadCapture> sink;
    sink.emplace(*log, capture);

    Outcome result;
    const Clock::time_point start = Clock::now();
    try {
        the_case.entry();
        result.passed = true;
    } catch (const Failure& failure) {
        result.message = failure.message();
        result.position = position_of(&failure.where());
    } catch (const std::exception& error) {
        result.message = error.what();
        // A fixture or driver step's error names the suite line of the step.
        const auto* located = dynamic_cast<const located::Located*>(&error);
        result.position = position_of(located != nullptr ? &located->where() : nullptr);
    } catch (...) {
        result.message = "unknown failure";
    }
    result.duration = Clock::now() - start;
    sink.reset();
    if (!result.passed) result.printed = log->printed();
    result.notes = log->notes();
    return result;
}

}  // namespace

std::string thread_name_for(std::string_view case_name) {
    return std::string{text::cut_utf8(case_name, thread_name_max)};
}

void Stop::request() noexcept {
    requested_.store(true);
    const std::lock_guard lock{mutex_};
    if (scheduler_mutex_ == nullptr) return;
    // Under the scheduler's lock, so that its wait cannot miss the wake.
    const std::lock_guard scheduler{*scheduler_mutex_};
    scheduler_changed_->notify_all();
}

void Stop::watch(std::mutex* mutex, std::condition_variable* changed) noexcept {
    const std::lock_guard lock{mutex_};
    scheduler_mutex_ = mutex;
    scheduler_changed_ = changed;
}

namespace {

// What every worker and the watch share besides the scheduler's state; the
// workers that an interruption leaves behind hold it too, so it is copied.
struct Context {
    std::span<const Case> cases;
    Stop* stop;
    bool capture;
    report::Reporter* reporter;
};

// After a failed event nothing more is reported and no case starts, but the
// running ones are waited for. Called under the mutex.
template <typename Event>
void report_event(Shared& state, Event&& event) {
    if (state.error) return;
    try {
        event();
    } catch (...) {
        state.error = std::current_exception();
    }
}

report::Ending ending_of(const Outcome& outcome, const Stop* stop) {
    if (outcome.passed) return report::Ending::passed;
    // Once the run is being interrupted, a case that did not pass may have
    // failed of the interruption itself.
    return stop != nullptr && stop->requested() ? report::Ending::interrupted : report::Ending::failed;
}

// Tells of a case that has ended. Called under the mutex.
void case_ended(Shared& state, const Context& context, const Case& the_case, const Outcome& outcome) {
    const report::Ending ending = ending_of(outcome, context.stop);
    std::string output;
    switch (ending) {
        case report::Ending::passed: ++state.tally.passed; break;
        case report::Ending::failed:
            ++state.tally.failed;
            output = failure_text(the_case.name, outcome.message, outcome.position) + outcome.printed;
            break;
        case report::Ending::interrupted:
            ++state.tally.interrupted;
            output = cut_short_text(the_case.name, outcome.position) + outcome.printed;
            break;
    }
    const std::string_view message = ending == report::Ending::failed ? std::string_view{outcome.message} : "";
    report_event(state, [&] {
        context.reporter->case_ended(
            report::CaseEnd{the_case.name, ending, outcome.duration, message, output, outcome.notes, the_case.where});
    });
}

// One worker: takes the next case as soon as it is free, so the hand-over
// from one case to the next wakes no other thread.
void work(const std::shared_ptr<Shared>& shared, const Context& context, std::size_t index) {
    Shared& state = *shared;
    std::unique_lock lock{state.mutex};
    for (;;) {
        if (state.abandoned || state.error || state.next == context.cases.size() ||
            (context.stop != nullptr && context.stop->requested()))
            break;
        const Case& the_case = context.cases[state.next++];
        report_event(state, [&] { context.reporter->case_started(the_case.name); });
        if (state.error) break;
        const auto log = std::make_shared<CaseLog>();
        state.slots[index] = Slot{&the_case, Clock::now(), false, log};
        const bool wake_watch = state.watch_idle;
        lock.unlock();
        if (wake_watch) state.changed.notify_one();
        const Outcome outcome = run_one(the_case, context.capture, log);
        lock.lock();
        if (state.abandoned) break;
        state.slots[index] = Slot{};
        case_ended(state, context, the_case, outcome);
    }
    if (--state.workers_left == 0) state.changed.notify_one();
}

// The interruption's grace has run out: each case still running is told as
// interrupted with what it had printed, and its worker is left to itself.
// Called under the mutex.
void abandon_running(Shared& state, const Context& context, Clock::time_point now) {
    for (Slot& slot : state.slots) {
        if (slot.the_case == nullptr) continue;
        const Case& the_case = *slot.the_case;
        const std::string output =
            fmt::format("case '{}' was still running when the report could wait no longer:\n", the_case.name) +
            slot.log->printed();
        const std::vector<std::string> notes = slot.log->notes();
        ++state.tally.interrupted;
        report_event(state, [&] {
            context.reporter->case_ended(report::CaseEnd{
                the_case.name, report::Ending::interrupted, now - slot.started, {}, output, notes, the_case.where});
        });
        slot = Slot{};
    }
    state.abandoned = true;
    state.tally.left_running = true;
}

// When the watch must next look: the first long-running notice due, or the
// end of the interruption's grace; none: when a case starts or ends.
std::optional<Clock::time_point> next_look(const Shared& state, std::optional<Clock::time_point> stopped_at,
                                           const Stop* stop, std::chrono::nanoseconds long_running_after) {
    if (stopped_at) return *stopped_at + stop->grace();
    std::optional<Clock::time_point> deadline;
    for (const Slot& slot : state.slots) {
        if (slot.the_case == nullptr || slot.noticed) continue;
        const auto due = slot.started + long_running_after;
        if (!deadline || due < *deadline) deadline = due;
    }
    return deadline;
}

// The calling thread tells of long runs until the last worker has left, and
// after an interruption waits for the running cases up to its grace.
void watch(Shared& state, const Context& context, std::chrono::nanoseconds long_running_after) {
    std::unique_lock lock{state.mutex};
    std::optional<Clock::time_point> stopped_at;
    while (state.workers_left > 0) {
        if (!stopped_at && context.stop != nullptr && context.stop->requested()) stopped_at = Clock::now();
        const std::optional<Clock::time_point> deadline =
            next_look(state, stopped_at, context.stop, long_running_after);
        state.watch_idle = !deadline;
        if (deadline) {
            state.changed.wait_until(lock, *deadline);
        } else {
            state.changed.wait(lock);
        }
        state.watch_idle = false;
        const Clock::time_point now = Clock::now();
        if (stopped_at) {
            if (now < *stopped_at + context.stop->grace()) continue;
            abandon_running(state, context, now);
            return;
        }
        for (Slot& slot : state.slots) {
            if (slot.the_case == nullptr || slot.noticed || now - slot.started < long_running_after) continue;
            slot.noticed = true;
            report_event(state, [&] { context.reporter->case_running_long(slot.the_case->name, now - slot.started); });
        }
    }
}

}  // namespace

Tally run_cases(std::span<const Case> cases, const ScheduleSettings& settings, report::Reporter& reporter) {
    const std::size_t workers = std::min(std::max<std::size_t>(settings.workers, 1), cases.size());
    const auto shared = std::make_shared<Shared>();
    shared->slots.resize(workers);
    const Context context{cases, settings.stop, settings.capture, &reporter};

    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t index = 0; index < workers; ++index) {
        try {
            // Counted before it starts, so that the wait below cannot end early.
            const std::lock_guard lock{shared->mutex};
            ++shared->workers_left;
            threads.emplace_back(work, shared, context, index);
        } catch (...) {
            const std::lock_guard lock{shared->mutex};
            --shared->workers_left;
            if (!shared->error) shared->error = std::current_exception();
            break;
        }
    }
    if (settings.stop != nullptr) settings.stop->watch(&shared->mutex, &shared->changed);
    watch(*shared, context, settings.long_running_after);
    if (settings.stop != nullptr) settings.stop->watch(nullptr, nullptr);

    // Only the watch sets it, on this thread.
    const bool abandoned = shared->abandoned;
    // A worker left running after an interruption is detached: the process
    // ends soon, and the worker touches nothing but its shared state.
    for (std::thread& thread : threads) {
        if (abandoned) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    const std::lock_guard lock{shared->mutex};
    if (shared->error) std::rethrow_exception(shared->error);
    return shared->tally;
}

}  // namespace runner
