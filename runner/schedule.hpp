#pragma once
// Running the selected cases: a fixed number of worker threads, each taking
// the next case as soon as it is free and naming itself after it; every event
// goes to the reporter under one lock, from the thread it concerns.

#include "runner/case.hpp"
#include "runner/report/reporter.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace runner {

struct ScheduleSettings {
    std::size_t workers = 1;
    // Capture needs CaptureStreams installed by the caller.
    bool capture = true;
    std::chrono::nanoseconds long_running_after = std::chrono::seconds{60};
    // Once set (the run is being interrupted), no further case starts.
    const std::atomic<bool>* stop = nullptr;
};

struct Tally {
    std::size_t passed = 0;
    std::size_t failed = 0;
};

// Starts the cases in the given order as workers free up and returns when all
// have ended. With one worker each case starts only after the previous ended.
// Tells `reporter` of each case's start and end (on the worker that runs it)
// and of its long run (on the calling thread), one event at a time; run start
// and end are the caller's. A throwing event stops new cases, and its
// exception leaves once the running ones have ended.
Tally run_cases(std::span<const Case> cases, const ScheduleSettings& settings, report::Reporter& reporter);

// What Linux keeps of a thread name: the first 15 bytes, cut back so no UTF-8
// character is split.
std::string thread_name_for(std::string_view case_name);

}  // namespace runner
