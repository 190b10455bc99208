#pragma once
// The suite's cases, for the programs that run them: hook_chain, through the
// runner (suite/main.cpp), and bench_floor, without it (bench/floor.cpp). The
// cases start the tove that driver::tove_bin() names, which each program
// defines.

#include "runner/case.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace suite {

// The seven cases, in ascending byte order of their names.
runner::CaseTable cases() noexcept;

// The limit for each tove run a case starts (--timeout); unset: none. Set
// before any case starts.
void set_run_time_limit(std::optional<std::chrono::milliseconds> limit);

// Where a failed case keeps its sandbox (--keep-failed, absolute); unset: it is
// removed like any other. Set before any case starts: what the directory holds
// then decides what a keep may replace (fixtures::KeepDirectory).
void set_keep_failed_dir(std::optional<std::filesystem::path> dir);

}  // namespace suite
