#pragma once
// Holding the suite's report against a row: every case reported once with the
// outcome the row expects, the summary line, each failure's position line and
// text, and no raw control character anywhere.

#include "matrix.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace matrix {

// The paths made per row, which messages, fault texts and arguments name as
// {tmpdir}, {outside}, {pids}, {no_tove} and {kept}.
struct Places {
    std::filesystem::path tmpdir;
    std::filesystem::path outside;
    std::filesystem::path pids;
    std::string no_tove;
    std::filesystem::path kept;  // for --keep-failed; not made beforehand
};

// `text` with the places put in.
std::string fill(std::string text, const Places& places);

// Adds a gtest failure for each way the report `out` differs from the row.
void expect_report(const std::string& out, const Row& row, const Places& places);

// For a row whose report is sized (Row::sized): the log file `log`, at
// `log_path`, must be the report as expect_report wants it, and `out` hold
// every case, the summary, and for each failure its message's start and the
// line that says what was left out and that the whole is in `log_path`.
void expect_sized_report(const std::string& out, const std::string& log, const Row& row, const Places& places,
                         const std::filesystem::path& log_path);

// The same for a JUnit report (Setting::junit_report): `out` is written to
// `file` and must parse with xmllint's default limits; each case is reported
// once with the outcome the row expects; a failure's message attribute starts
// with the expected message and is short; its body (the failure text, then
// what the case printed) stays below the parser's limit for one text and
// shows each `also`. Needs xmllint_path.
void expect_junit_report(const std::string& out, const Row& row, const Places& places,
                         const std::filesystem::path& file);

// For a row whose suite a signal ended (`signal_name`, "SIGINT"): the report is
// whole and says what ended it; no case counts as failed; each case cut short
// shows what it had done, and one that the signal found in its hanging tove
// run shows that run and the command that runs it again. A JUnit report
// (--format junit among the row's arguments) is written to `file` and must
// parse, counting no failure, with the cut-short cases in its output.
void expect_interrupted_report(const std::string& out, const Row& row, std::string_view signal_name,
                               const std::filesystem::path& file);

inline constexpr const char* xmllint_path = "/usr/bin/xmllint";

}  // namespace matrix
