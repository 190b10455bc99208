#pragma once
// Running the selected cases: a fixed number of workers, each case on a new
// thread of its own named after it, outcomes collected on the calling thread.

#include "runner/case.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace runner {

struct CaseResult {
    std::string_view name;
    bool passed = false;
    std::chrono::nanoseconds duration{};
    std::string message;  // what the failure said; empty when passed
    std::string output;   // failure text, then what the case printed; empty when passed
};

// Called on the thread that called run_cases, one call at a time. A throwing
// callback stops new cases from starting; the running ones are waited for and
// the exception then leaves run_cases.
class CaseEvents {
public:
    virtual ~CaseEvents() = default;
    virtual void started(const Case& started_case) = 0;
    virtual void running_long(const Case& running_case, std::chrono::nanoseconds running_for) = 0;
    virtual void ended(const CaseResult& result) = 0;
};

struct ScheduleSettings {
    std::size_t workers = 1;
    // Capture needs CaptureStreams installed by the caller.
    bool capture = true;
    std::chrono::nanoseconds long_running_after = std::chrono::seconds{60};
    // Once set (the run is being interrupted), no further case starts.
    const std::atomic<bool>* stop = nullptr;
};

// Starts the cases in the given order as workers free up and returns when all
// have ended. With one worker each case starts only after the previous ended.
void run_cases(std::span<const Case> cases, const ScheduleSettings& settings, CaseEvents& events);

// What Linux keeps of a thread name: the first 15 bytes, cut back so no UTF-8
// character is split.
std::string thread_name_for(std::string_view case_name);

}  // namespace runner
