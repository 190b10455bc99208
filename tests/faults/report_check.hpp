#pragma once
// Holding the suite's report against a row: every case reported once with the
// outcome the row expects, the summary line, each failure's position line and
// text, and no raw control character anywhere.

#include "matrix.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace matrix {

// The paths made per row, which messages and fault texts name as {tmpdir},
// {outside}, {pids} and {no_tove}.
struct Places {
    std::filesystem::path tmpdir;
    std::filesystem::path outside;
    std::filesystem::path pids;
    std::string no_tove;
};

// `text` with the places put in.
std::string fill(std::string text, const Places& places);

// Adds a gtest failure for each way the report `out` differs from the row.
void expect_report(const std::string& out, const Row& row, const Places& places);

}  // namespace matrix
