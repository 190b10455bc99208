// The table in docs/fault-matrix.md, generated from the rows, the tests that
// keep it true, and main: `fault_matrix_tests --write-doc` rewrites the doc.

#include "matrix.hpp"
#include "support/files.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace matrix {
namespace {

// Bytes as a table cell shows them: line ends and other controls escaped,
// bytes that are not UTF-8 as \xNN, texts longer than `shown` cut.
std::string cell_text(std::string_view bytes, std::size_t shown) {
    std::string out;
    std::size_t i = 0;
    // The position counts input bytes, not characters of output. A continue inside the switch goes
    // on to the next byte, so an escaped line end or tab does not reach the UTF-8 test below.
    for (; i < bytes.size() && i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        std::array<char, 8> hex{};
        switch (bytes[i]) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '|': out += "\\|"; continue;
            default: break;
        }
        // The rest of the text is passed, not one byte, because a character may span several. A
        // control byte such as 0x1B is well-formed UTF-8 and so needs the range test to be
        // escaped.
        const text::Character c = text::first_character(bytes.substr(i));
        const bool valid = c.well_formed && byte >= 0x20 && byte != 0x7f;
        const std::size_t length = c.length;
        if (valid) {
            out.append(bytes.substr(i, length));
            // The loop itself adds one more. A three-byte character moves on by three in all and
            // is copied whole, even when it starts at byte 79 of a cut at 80.
            i += length - 1;
        } else {
            // One byte is escaped per turn, whatever length was reported, so the broken pair E2 82
            // comes out as \xE2\x82. The four characters and their NUL fit the eight of the
            // buffer.
            std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
            out += hex.data();
        }
    }
    // Bytes are left over only when the limit stopped the loop. The 8 MiB flood ends in "…
    // (8388608 bytes)", which gives the full length and not what was cut.
    if (i < bytes.size()) out += "… (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// What the suite prints is shown whole; only what tove printed may be cut.
constexpr std::size_t whole = std::string_view::npos;
constexpr std::size_t cut = 80;

// An empty text gives an empty string, since two backticks with nothing between them do not make a
// code span.
std::string code(std::string_view bytes, std::size_t shown = whole) {
    return bytes.empty() ? "" : "`" + cell_text(bytes, shown) + "`";
}

// The "Selected by" column: how the row picks its fault, or the surroundings
// that stand in for one.
std::string selected_by(const Row& row) {
    // The two special suites come first because their rows have no selector: the test for an empty
    // selector would describe them as the reference tove without a fault.
    if (row.suite == Suite::faulty_fixtures)
        return "`HOOK_CHAIN_FIXTURE_FAULT=" + row.fixture_fault + "` (suite with faulty fixtures)";
    if (row.suite == Suite::no_tove) return "a suite built with a tove path where nothing exists";
    if (row.selector.empty()) return "no fault: the reference tove";
    std::string selected = "`" + row.selector + "`";
    if (!row.agents.empty()) selected += ", agents `" + row.agents + "`";
    if (!row.text.empty()) selected += ", text " + code(row.text);
    if (!row.with.empty()) selected += ", with " + code(row.with);
    // Each argument is added with a space before it and the first space is dropped again:
    // --timeout and 5 give " --timeout 5", then "--timeout 5". The list is known not to be empty
    // here, so there is a space to drop.
    if (const std::vector<std::string> suite = suite_args(row); !suite.empty()) {
        std::string args;
        for (const auto& arg : suite) args += " " + arg;
        selected += "; suite run with `" + args.substr(1) + "`";
    }
    return selected;
}

// The "Message" column for one case the row makes fail.
std::string message_cell(const Expect& expect) {
    std::string message = code(expect.message);
    if (expect.shown == Shown::error_containing || expect.shown == Shown::check_containing)
        message = "… " + message + " …";
    // No expected text adds nothing to the cell, while an expected empty text adds "(nothing)".
    // The row where hook-check is silent needs that difference.
    if (const auto got = got_of(expect)) message += got->empty() ? " (nothing)" : " + " + code(*got, cut);
    for (const auto& part : expect.got_contains) message += " + …" + code(part) + "…";
    for (const auto& also : expect.also) message += "; also shows " + code(also);
    for (const auto& absent : expect.absent) message += "; does not show " + code(absent);
    return message;
}

std::string generate_doc() {
    std::ostringstream doc;
    doc << "# Fault matrix\n\n"
           "Each row runs the whole suite against a tove with one fault (or, in the last group, in broken\n"
           "surroundings) and checks that exactly the case named fails, with exactly the message shown, that\n"
           "the other cases pass, that the exit status is 101 (0 when no case may fail) and that no sandbox\n"
           "is left behind. Rows with no failing case are faults the suite must tolerate.\n\n"
           "The faulty tove is tests/faults/tove_faulty.cpp: `HOOK_CHAIN_FAULT=RUN:ACTION` picks the fault,\n"
           "`HOOK_CHAIN_FAULT_AGENT` limits it to the runs of some agents, `HOOK_CHAIN_FAULT_TEXT` and\n"
           "`HOOK_CHAIN_FAULT_WITH` are its arguments. Every other run is the reference tove itself. The checks\n"
           "a case makes before tove runs are reached with a suite built with faulty fixtures instead\n"
           "(tests/faults/faulty_fixtures.hpp, `HOOK_CHAIN_FIXTURE_FAULT`). Paths made\n"
           "per row are shown as {tmpdir} (the suite's TMPDIR), {outside} (a directory outside it), {pids}\n"
           "(where a hanging tove notes its processes), {no_tove} (the path where no tove exists) and {kept}\n"
           "(a directory for --keep-failed); nothing may be written into {outside}, and nothing kept in {kept}\n"
           "may be a link. A row whose suite reports as JUnit must give a report that xmllint reads with its\n"
           "default limits, with a short message attribute and a bounded body for each failure. For a\n"
           "text check the message is followed by what came after \"got: \", or by parts of it (+ …X…) where\n"
           "that is the reference's own output; what tove printed is cut here after 80 bytes but compared whole.\n"
           "After the text, a line of its own gives its length and the text with what cannot be seen escaped\n"
           "(`got (1 byte): \"\\n\"`).\n\n"
           "This file is generated from the table in tests/faults/fault_matrix_test.cpp by\n"
           "`fault_matrix_tests --write-doc`; the test `FaultMatrixDoc.matches_the_table` fails when they differ.\n"
           "Run one row with `ctest -R fault/FaultMatrix.row/NAME`.\n";
    // Remembers the group of the last heading. Rows of one group must therefore stand together in
    // the table; a group taken up again later would get a second heading. The row's name and fault
    // are written unescaped, so they must hold no | and no line end.
    std::string_view group;
    for (const Row& row : rows()) {
        if (row.group != group) {
            group = row.group;
            doc << "\n## " << group << "\n\n"
                << "| Row | Fault | Selected by | Case that fails | Message |\n"
                << "|---|---|---|---|---|\n";
        }
        const std::string selected = selected_by(row);
        // Rows that end by a signal or lose their standard output list no failing case. They must
        // be handled before the test for an empty list, which would document them as "none, exit
        // 0".
        if (row.setting == Setting::interrupt_group || row.setting == Setting::terminate) {
            doc << "| " << row.name << " | " << row.fault << " | " << selected << " | none: killed by "
                << (row.setting == Setting::terminate ? "SIGTERM" : "SIGINT")
                << ", no sandbox and no tove process left | |\n";
            continue;
        }
        if (row.setting == Setting::stdout_closed || row.setting == Setting::stdout_broken_pipe) {
            doc << "| " << row.name << " | " << row.fault << " | " << selected
                << " | none: one `error: ` line on standard error, exit 101, no SIGPIPE death | |\n";
            continue;
        }
        if (row.fails.empty()) {
            doc << "| " << row.name << " | " << row.fault << " | " << selected << " | none, exit 0 | |\n";
            continue;
        }
        // A row with several failing cases takes one table line for each, and only the first
        // carries the name, fault and selector. The 1 GiB flood, with two cases, has a second line
        // that starts with three empty cells.
        bool first = true;
        for (const auto& expect : row.fails) {
            doc << "| " << (first ? row.name : "") << " | " << (first ? row.fault : "") << " | "
                << (first ? selected : "") << " | " << expect.case_name << " | " << message_cell(expect) << " |\n";
            first = false;
        }
    }
    return doc.str();
}

TEST(FaultMatrixDoc, matches_the_table) {
    // The texts are compared with == inside EXPECT_TRUE, so a difference prints the advice below
    // and not both documents in full.
    const std::string committed = support::read_file(HOOK_CHAIN_FAULT_DOC);
    EXPECT_TRUE(committed == generate_doc())
        << HOOK_CHAIN_FAULT_DOC << " is out of date: run `fault_matrix_tests --write-doc` and commit it";
}

TEST(FaultMatrixDoc, row_names_are_unique) {
    std::vector<std::string> names;
    for (const Row& row : rows()) names.push_back(row.name);
    // Sorting brings equal names next to each other, the only place where adjacent_find looks. The
    // names are copies because the table itself is const.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace matrix

int main(int argc, char** argv) {
    // Writing the doc is decided before GoogleTest starts, so no test runs in this mode. With
    // further arguments the option is not taken and the tests run.
    if (argc == 2 && std::string_view{argv[1]} == "--write-doc") {
        // Binary mode keeps each line end a single byte, as the generated text has it.
        std::ofstream out{HOOK_CHAIN_FAULT_DOC, std::ios::binary | std::ios::trunc};
        out << matrix::generate_doc();
        // A file that could not be opened and a write that failed both leave the stream in a
        // failed state, so either one gives exit status 1.
        return out.flush() ? 0 : 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
