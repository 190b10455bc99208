#pragma once
// The suite's cases, for the programs that run them: hook_chain, through the
// runner (suite/main.cpp), and bench_floor, without it (bench/floor.cpp).

#include "fixtures/keep.hpp"
#include "runner/case.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace suite {

// What the cases run and how: the tove under test, fixed by the build (or
// for bench_floor, its command line), and what hook_chain's own options set,
// filled while the command line is read, before any case starts, and only
// read afterwards.
struct Settings {
    // The absolute path of the tove executable every case starts.
    std::filesystem::path tove{};
    // Where a failed case keeps its sandbox (--keep-failed, absolute); unset:
    // it is removed like any other. Made before any case starts: what the
    // directory holds then decides what a keep may replace.
    std::optional<fixtures::KeepDirectory> keep_failed{};
    // The limit for each tove run a case starts (--timeout); unset: none.
    std::optional<std::chrono::milliseconds> run_time_limit{};
    // The deeper tier (--deep): the same cases beside other agents, with the
    // data home apart from the home and several messages.
    bool deep = false;
};

// The seven cases, in ascending byte order of their names, each reading
// `settings`, which must outlive them.
std::vector<runner::Case> cases(const Settings& settings);

}  // namespace suite
