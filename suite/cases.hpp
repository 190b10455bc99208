#pragma once
// The suite's cases, for the programs that run them: hook_chain, through the
// runner (suite/main.cpp), and bench_floor, without it (bench/floor.cpp). The
// cases start the tove that driver::tove_bin() names, which each program
// defines.

#include "fixtures/keep.hpp"
#include "runner/case.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace suite {

// What hook_chain's own options set for its cases: filled while the command
// line is read, before any case starts, and only read afterwards.
struct Settings {
    // Where a failed case keeps its sandbox (--keep-failed, absolute); unset:
    // it is removed like any other. Made before any case starts: what the
    // directory holds then decides what a keep may replace.
    std::optional<fixtures::KeepDirectory> keep_failed;
    // The limit for each tove run a case starts (--timeout); unset: none.
    std::optional<std::chrono::milliseconds> run_time_limit;
};

// The seven cases, in ascending byte order of their names, each reading
// `settings`, which must outlive them.
std::vector<runner::Case> cases(const Settings& settings);

// The same with the default settings: no time limit, nothing kept.
runner::CaseTable cases();

}  // namespace suite
