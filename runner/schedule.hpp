#pragma once
// Running the selected cases: a fixed number of worker threads, each taking
// the next case as soon as it is free and naming itself after it, while the
// calling thread watches them. Every event goes to the reporter under one lock:
// a case's start and end from its worker, a long run and a case left running
// after an interruption from the watching thread.

#include "runner/case.hpp"
#include "runner/report/reporter.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace runner {

// A run's interruption as the scheduler takes it. Once requested, no further
// case starts, and a case that then ends without passing is reported as
// interrupted: whatever failed in it may be the interruption's doing (its tove
// killed, its sandbox removed). The cases still running are waited for up to
// `grace`; any that has not ended by then is reported as interrupted with
// what it had printed, and left to the process's end.
class Stop {
public:
    explicit Stop(std::chrono::nanoseconds grace = std::chrono::seconds{5}) : grace_(grace) {}
    // From any thread; wakes the scheduler.
    void request() noexcept;
    bool requested() const noexcept { return requested_.load(); }
    std::chrono::nanoseconds grace() const noexcept { return grace_; }

    // The scheduler's lock and wake, while run_cases runs.
    void watch(std::mutex* mutex, std::condition_variable* changed) noexcept;

private:
    std::chrono::nanoseconds grace_;
    std::atomic<bool> requested_{false};
    std::mutex mutex_;  // guards the two below; taken before the scheduler's
    std::mutex* scheduler_mutex_ = nullptr;
    std::condition_variable* scheduler_changed_ = nullptr;
};

struct ScheduleSettings {
    std::size_t workers = 1;
    // Capture needs CaptureStreams installed by the caller.
    bool capture = true;
    std::chrono::nanoseconds long_running_after = std::chrono::seconds{60};
    // The run's interruption; none: it is never interrupted.
    Stop* stop = nullptr;
};

struct Tally {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t interrupted = 0;
    // A case was still running when the interruption's grace ran out: its
    // thread goes on until the process ends, and may still print.
    bool left_running = false;
};

// Starts the cases in the given order as workers free up and returns when all
// have ended. With one worker each case starts only after the previous ended.
// Tells `reporter` of each case's start and end (on the worker that runs it)
// and of its long run (on the calling thread), one event at a time; run start
// and end are the caller's. A throwing event stops new cases, and its
// exception leaves once the running ones have ended. After a stop, a case
// still running at the grace's end is reported and then left running: the
// process must end soon after.
Tally run_cases(std::span<const Case> cases, const ScheduleSettings& settings, report::Reporter& reporter);

// What Linux keeps of a thread name: the first 15 bytes, cut back so no UTF-8
// character is split.
std::string thread_name_for(std::string_view case_name);

}  // namespace runner
