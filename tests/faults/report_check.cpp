/*
 * Compares the text the suite printed with what a matrix row expects, and turns each difference
 * into a gtest failure. Plain reports are split into case lines and a summary, then each expected
 * failure's section is cut out of the raw text and walked with a moving offset. Sized reports put
 * their log file through that same path and check standard output more loosely; JUnit and
 * interrupted reports are searched directly, after xmllint has read any XML. Expected messages
 * pass through fill first, because the rows write paths as placeholders. Nothing is kept between
 * calls, and an ASSERT leaves just the function it stands in, so a caller carries on after a
 * helper has given up.
 */
#include "report_check.hpp"

#include "support/child.hpp"
#include "support/files.hpp"
#include "text/visible.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <sstream>

namespace matrix {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. `from` must not be empty, since
// an empty string is found at each position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A case reported twice appears twice in `order` but once in `outcomes`, where the later outcome
// wins. Comparing the size of `order` with the number of cases is therefore what catches a repeat.
struct Report {
    std::map<std::string, std::string, std::less<>> outcomes;  // case -> "ok" / "FAILED"
    std::vector<std::string> order;
    std::string summary;
};

Report parse(const std::string& out) {
    Report report;
    std::istringstream lines{out};
    for (std::string line; std::getline(lines, line);) {
        // "test NAME ... ok" or "test NAME ... FAILED"
        const std::size_t dots = line.find(" ... ");
        // The 5 skips " ... " itself. The view points into `line`, so it must be used before the
        // next getline; a line without the separator gets an empty outcome, which the test below
        // refuses.
        const std::string_view outcome = dots == std::string::npos ? "" : std::string_view{line}.substr(dots + 5);
        // The first space after "test " must be the one that opens " ... ", so a name holds no
        // space: "test a b ... ok" has its space at 6 but the separator at 8 and is passed over.
        // In a line with neither, both searches give npos and compare equal, and the empty outcome
        // is what rejects it.
        if (line.starts_with("test ") && line.find(' ', 5) == dots && (outcome == "ok" || outcome == "FAILED")) {
            const std::string name = line.substr(5, dots - 5);
            report.order.push_back(name);
            report.outcomes[name] = outcome;
        } else if (line.starts_with("test result: ")) {
            // A later summary line replaces an earlier one; with none at all the summary stays
            // empty and the callers' starts_with checks fail.
            report.summary = line;
        }
    }
    return report;
}

// The failure output of one case: from its "---- NAME stdout ----" line to the
// next case's, or to the closing list of failures.
std::optional<std::string> section_of(const std::string& out, std::string_view name) {
    // The leading line feed ties the header to the start of a line, so the same words in the
    // middle of a line do not match.
    const std::string header = "\n---- " + std::string(name) + " stdout ----\n";
    const std::size_t start = out.find(header);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t body = start + header.size();
    // npos is the largest size_t, so min picks whichever end was found, the nearer if both were,
    // and npos if neither was; the section then runs to the end of the report. The line feed that
    // opens the end marker is not part of the section.
    const std::size_t end = std::min(out.find("\n---- ", body), out.find("\n\nfailures:\n", body));
    return out.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

// Where `text` first differs from `expected` at `at`, told briefly: the texts
// can be megabytes long.
std::string mismatch(const std::string& text, std::size_t at, const std::string& expected) {
    // An empty result means that `expected` stands whole at `at`; more text may follow it, which
    // callers check themselves. For text "case: abc", at 6 and expected "abd", i stops at 2 and
    // the result tells of byte 2 of 3, expected "d", shown "c".
    std::size_t i = 0;
    while (i < expected.size() && at + i < text.size() && text[at + i] == expected[i]) ++i;
    if (i == expected.size()) return {};
    const auto excerpt = [](std::string_view s) { return "\"" + std::string(s.substr(0, 60)) + "\""; };
    return "differs at byte " + std::to_string(i) + " of the expected " + std::to_string(expected.size()) +
           ": expected " + excerpt(std::string_view{expected}.substr(i)) + ", shown " +
           excerpt(at + i < text.size() ? std::string_view{text}.substr(at + i) : std::string_view{});
}

// `sandbox_made`: the case got as far as its sandbox, so its failure is about
// tove and ends by naming the section of the contract document to read.
void expect_failure_shown(const std::string& out, const Expect& expect, const Places& places, bool sandbox_made) {
    // `at` moves through the section as its parts are confirmed: the position line, the message,
    // what was got, and the line that makes it visible. Each step relies on the one before having
    // matched, which is why most of them are ASSERTs.
    SCOPED_TRACE("case " + std::string(expect.case_name));
    const auto section = section_of(out, expect.case_name);
    ASSERT_TRUE(section) << "no failure output for the case";
    const std::string& text = *section;
    const std::string message = fill(expect.message, places);
    std::size_t at = 0;

    {
        // "case 'NAME' failed at suite/hook_chain.cpp:LINE:COLUMN:", for a
        // failed step as for a failed check: the line of the step in the case.
        const std::string head = "case '" + std::string(expect.case_name) + "' failed at suite/hook_chain.cpp:";
        const std::size_t end = text.find('\n');
        ASSERT_TRUE(text.starts_with(head) && end != std::string::npos) << "no position line: " << text.substr(0, 200);
        const std::string position = text.substr(head.size(), end - head.size());
        const std::size_t colon = position.find(':');
        const auto digits = [](std::string_view s) {
            return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
        };
        // For "41:7:" the first colon is at 2 and the size is 5, so the column is the 5 - 2 - 2 =
        // 1 character from 3. For "41:" that length wraps round to a huge count, but the substring
        // starts at the very end and is empty, which digits refuses.
        EXPECT_TRUE(colon != std::string::npos && position.ends_with(':') &&
                    digits(std::string_view{position}.substr(0, colon)) &&
                    digits(std::string_view{position}.substr(colon + 1, position.size() - colon - 2)))
            << "not LINE:COLUMN: " << position;
        at = end + 1;
    }

    // For these two kinds the message is looked for anywhere in the line after the position line,
    // and the exact comparison of what was got is left out. Without a further line feed the length
    // is still huge, and substr takes the rest.
    if (expect.shown == Shown::error_containing || expect.shown == Shown::check_containing) {
        const std::string first_line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(first_line.find(message), std::string::npos) << "\"" << message << "\" not in: " << first_line;
    } else {
        const std::size_t got_at = at + message.size();
        const std::optional<std::string> expected_got = got_of(expect);
        const std::string shown = message + expected_got.value_or("");
        // The message and the expected got text are compared as one string, so nothing can slip in
        // between them. Without an expected got text the message stands alone.
        const std::string diff = mismatch(text, at, shown);
        ASSERT_EQ(diff, "") << "the failure text";
        if (expect.got_contains.empty()) {
            at += shown.size();
            // Text that ends in a line feed leaves `at` at the start of the next line already.
            // Otherwise the report has to add the line feed, and `at` steps over it so that the
            // checks below start at a line in both cases.
            if (!shown.ends_with('\n')) {
                ASSERT_EQ(text.substr(at, 1), "\n") << "the failure text goes on after the expected one";
                ++at;
            }
            // A text check shows the whole text, then its length and the text
            // made visible on a line of their own: right after that comes what
            // the case printed, starting with the record of its first tove run.
            // A row's `got` is the text as the report shows it, controls
            // escaped; where it holds an escape, the row gives the line in
            // `also`, and here it is only found.
            if (expected_got) {
                // Without a backslash the row's text is taken as the raw text, so its size is the
                // byte count the report must show. With one, the escaped text is longer than what
                // was got, and the count cannot be worked out from it.
                if (expected_got->find('\\') == std::string::npos) {
                    const std::string line = "  got (" + text::byte_count(expected_got->size()) +
                                             "): " + text::visible(*expected_got) + "\n";
                    ASSERT_EQ(mismatch(text, at, line), "") << "the text made visible";
                    at += line.size();
                } else {
                    ASSERT_EQ(text.substr(at, 7), "  got (") << "the text made visible";
                    // If no line feed follows, npos + 1 wraps to 0; the section begins with "case
                    // '", so the check for "tove " below then fails instead of reading past the
                    // end.
                    at = text.find('\n', at) + 1;
                }
                EXPECT_EQ(text.substr(at, 5), "tove ") << "more text follows what \"got: \" showed";
            }
        } else {
            // What was got ends at the first following line that starts with "tove ", the record
            // of the run. Parts found after that line, in the case's own output, do not count.
            const std::size_t record = text.find("\ntove ", got_at);
            ASSERT_NE(record, std::string::npos) << "no record of the tove run after the failure text";
            const std::string got = text.substr(got_at, record - got_at);
            for (const auto& part : expect.got_contains)
                EXPECT_NE(got.find(part), std::string::npos)
                    << '"' << part << R"(" not in what followed "got: ": )" << got.substr(0, 500);
        }
    }
    for (const auto& also : expect.also)
        EXPECT_NE(text.find(fill(also, places)), std::string::npos) << "\"" << also << "\" not shown";
    for (const auto& absent : expect.absent)
        EXPECT_EQ(text.find(absent), std::string::npos) << "\"" << absent << "\" shown";
    // The checks above hold for any failure; the pointer to the contract is expected only where a
    // sandbox was made.
    if (!sandbox_made) return;
    // The pointer includes its own line feed, and section_of drops the one that opens the next
    // header, so the report needs an empty line between the two.
    const std::string pointer = "\nsee docs/contract.md#" + std::string(expect.case_name) + "\n";
    // The min keeps the subtraction from wrapping when the section is shorter than 300 bytes.
    EXPECT_TRUE(text.ends_with(pointer)) << "the failure does not end with \"" << pointer.substr(1) << "\": ..."
                                         << text.substr(text.size() - std::min<std::size_t>(text.size(), 300));
}

// Where the report holds a control character that a terminal would obey
// (anything below 0x20 but line feed and tab, DEL, a C1 character or byte),
// or npos. Whatever tove printed, the report shows it escaped.
std::size_t raw_control_at(std::string_view out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and compare as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(out[i]);
        // In UTF-8 the characters U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F.
        const bool c1_character = byte == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F;
        // A byte in this range is also an ordinary continuation byte, so it counts only at the
        // start or after an ASCII byte. In E2 80 9C, a quotation mark, neither 80 nor 9C is
        // reported; in 61 9B the 9B is, at index 1.
        const bool c1_byte = byte >= 0x80 && byte <= 0x9F && (i == 0 || static_cast<unsigned char>(out[i - 1]) < 0x80);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || c1_character || c1_byte) return i;
    }
    return std::string_view::npos;
}

}  // namespace

// The placeholders are replaced one after another, so a path put in early is searched again for
// the later names. A name in braces that is not listed here stays as it is.
std::string fill(std::string text, const Places& places) {
    text = replace_all(std::move(text), "{kept}", places.kept.string());
    text = replace_all(std::move(text), "{tmpdir}", places.tmpdir.string());
    text = replace_all(std::move(text), "{outside}", places.outside.string());
    text = replace_all(std::move(text), "{pids}", places.pids.string());
    return replace_all(std::move(text), "{no_tove}", places.no_tove);
}

void expect_report(const std::string& out, const Row& row, const Places& places) {
    const std::size_t control = raw_control_at(out);
    EXPECT_EQ(control, std::string_view::npos)
        << "a raw control character in the report: " << out.substr(control == std::string::npos ? 0 : control, 40);
    const Report report = parse(out);
    // The count and the lookup of each name work together: if each name is found and the number of
    // lines equals the number of cases, there is no room for a repeat or an unknown name.
    EXPECT_EQ(report.order.size(), case_names().size()) << "every case is reported once";
    for (const std::string& name : case_names()) {
        const bool should_fail =
            std::any_of(row.fails.begin(), row.fails.end(), [&](const Expect& e) { return e.case_name == name; });
        const auto found = report.outcomes.find(name);
        if (found == report.outcomes.end()) {
            ADD_FAILURE() << name << " is not reported";
            continue;
        }
        EXPECT_EQ(found->second, should_fail ? "FAILED" : "ok") << name;
    }
    // This takes each entry of `fails` to name a different case. With 12 cases and 2 entries the
    // summary must begin "test result: FAILED. 10 passed; 2 failed; ".
    const std::size_t failed = row.fails.size();
    const std::size_t passed = case_names().size() - failed;
    const std::string summary_start = failed == 0 ? "test result: ok. " + std::to_string(passed) + " passed; 0 failed; "
                                                  : "test result: FAILED. " + std::to_string(passed) + " passed; " +
                                                        std::to_string(failed) + " failed; ";
    // Only the start is compared, because the time after "finished in " differs from run to run.
    EXPECT_TRUE(report.summary.starts_with(summary_start + "0 ignored; 0 measured; 0 filtered out; finished in "))
        << report.summary;
    // A temporary directory the suite cannot use fails every case before its
    // sandbox, and so before tove: no section of the contract is about that.
    const bool sandbox_made = row.setting != Setting::tmpdir_missing && row.setting != Setting::tmpdir_unwritable;
    for (const auto& expect : row.fails) expect_failure_shown(out, expect, places, sandbox_made);
    const std::size_t notes_at = out.find("\nnotes:\n");
    for (const std::string& note : row.notes) {
        ASSERT_NE(notes_at, std::string::npos) << "no notes";
        // The search starts at the heading, so the same words in a case's output above it do not
        // count. The line feed and four spaces require the note to begin its own indented line.
        EXPECT_NE(out.find("\n    " + note, notes_at), std::string::npos) << "note not shown: " << note;
    }
}

void expect_sized_report(const std::string& out, const std::string& log, const Row& row, const Places& places,
                         const std::filesystem::path& log_path) {
    {
        SCOPED_TRACE("the log file");
        expect_report(log, row, places);
    }
    SCOPED_TRACE("standard output");
    const Report report = parse(out);
    EXPECT_EQ(report.order.size(), case_names().size()) << "every case is reported once";
    EXPECT_TRUE(report.summary.starts_with("test result: ")) << report.summary;
    // 64 << 10 is 65536 bytes, however long the failure texts in the log are.
    EXPECT_LT(out.size(), std::size_t{64} << 10) << "the report is not sized for a person";
    for (const Expect& expect : row.fails) {
        SCOPED_TRACE("case " + std::string(expect.case_name));
        const auto section = section_of(out, expect.case_name);
        ASSERT_TRUE(section) << "no failure output for the case";
        const std::string message = fill(expect.message, places);
        // Position, escaping and exact text are checked in the log above; here the message just
        // has to begin a line of the case's section.
        EXPECT_NE(section->find("\n" + message), std::string::npos) << "the message is not shown";
        // Only the end of the marker is compared, since the amounts before it depend on where the
        // report was cut.
        EXPECT_NE(section->find(" of the failure message here; the whole report is in " + log_path.string() + "]\n"),
                  std::string::npos)
            << section->substr(0, 3000);
    }
}

namespace {

// UTF-8 of one code point.
std::string utf8_of(unsigned long code) {
    // The lead byte tells the length and each later byte carries six bits: 0xE9 gives C3 A9, and
    // 0x1F600 gives F0 9F 98 80. Surrogates and codes above 0x10FFFF are not refused here.
    std::string bytes;
    if (code < 0x80) {
        bytes += static_cast<char>(code);
    } else if (code < 0x800) {
        bytes += static_cast<char>(0xC0 | (code >> 6));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        bytes += static_cast<char>(0xE0 | (code >> 12));
        bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (code >> 18));
        bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
    return bytes;
}

// The text an XML parser reads back from an attribute value or element body
// that the JUnit report escaped (it writes these five entities and
// hexadecimal character references).
std::string xml_unescape(std::string_view escaped) {
    // One pass from left to right decodes each reference once, so "&amp;lt;" becomes "&lt;" and
    // not "<". Replacing the entities one kind after another over the whole text could decode
    // twice.
    std::string text;
    text.reserve(escaped.size());
    static constexpr std::array<std::pair<std::string_view, char>, 5> entities{
        {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
    while (!escaped.empty()) {
        // Without another ampersand find gives npos, and min turns it into the rest of the text,
        // which remove_prefix needs as it must not be asked for more than there is.
        const std::size_t plain = std::min(escaped.find('&'), escaped.size());
        text.append(escaped.substr(0, plain));
        escaped.remove_prefix(plain);
        if (escaped.empty()) break;
        bool replaced = false;
        // In "&#xA;" the semicolon is at 4, so one digit is read from 3 and a line feed is added.
        // A reference without its semicolon falls through and keeps its ampersand as text; one
        // without any hexadecimal digit makes std::stoul throw.
        if (escaped.starts_with("&#x")) {
            const std::size_t end = escaped.find(';');
            if (end != std::string_view::npos) {
                text += utf8_of(std::stoul(std::string{escaped.substr(3, end - 3)}, nullptr, 16));
                escaped.remove_prefix(end + 1);
                continue;
            }
        }
        for (const auto& [entity, c] : entities) {
            if (escaped.starts_with(entity)) {
                text += c;
                escaped.remove_prefix(entity.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            // An ampersand that opens nothing known is kept, and dropping it from the input is
            // what lets the loop move on.
            text += '&';
            escaped.remove_prefix(1);
        }
    }
    return text;
}

// libxml2 refuses one text longer than this without XML_PARSE_HUGE.
constexpr std::size_t parser_text_limit = 10'000'000;
constexpr std::size_t message_limit = 1024 + 3;  // the report's cut, and an ellipsis

}  // namespace

void expect_junit_report(const std::string& out, const Row& row, const Places& places,
                         const std::filesystem::path& file) {
    // xmllint reads the report from disk, so the file has to be written before it is started.
    support::write_file(file, out);
    const support::ChildResult lint = support::run_child(xmllint_path, {"--noout", file.string()});
    EXPECT_EQ(lint.exit_code, 0) << "xmllint: " << lint.err.substr(0, 2000);
    // Checked besides the exit status, so that a mere warning fails the row too.
    EXPECT_EQ(lint.err, "") << "xmllint";
    EXPECT_NE(out.find(" tests=\"" + std::to_string(case_names().size()) + "\" failures=\"" +
                       std::to_string(row.fails.size()) + "\""),
              std::string::npos)
        << out.substr(0, 300);
    // Nothing beyond ASCII: a reader that guesses the encoding cannot guess wrong.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << "a byte beyond ASCII in the JUnit report";

    for (const std::string& name : case_names()) {
        SCOPED_TRACE("case " + name);
        const auto expect =
            std::find_if(row.fails.begin(), row.fails.end(), [&](const Expect& e) { return e.case_name == name; });
        // The name goes in unescaped, so this relies on case names without characters that XML
        // escapes. The string ends inside the opening quote of the time.
        const std::string head = R"(<testcase name=")" + name + R"(" classname="hook_chain" time=")";
        const std::size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << "not reported";
        EXPECT_EQ(out.find(head, at + 1), std::string::npos) << "reported twice";
        // Just behind the closing quote of the time: for time="0.012"/> this is the slash. What
        // stands here tells a passed case from a failed one.
        const std::size_t after = out.find('"', at + head.size()) + 1;
        if (expect == row.fails.end()) {
            EXPECT_EQ(out.substr(after, 2), "/>") << "reported as failed";
            continue;
        }
        const std::string open = R"(><failure type="assert" message=")";
        ASSERT_EQ(out.substr(after, open.size()), open) << "reported as passed";
        const std::size_t message_at = after + open.size();
        // The first quote and angle bracket after the message must be its end, because inside the
        // attribute both are written as entities. Likewise the closing tags below cannot come from
        // the body's own text.
        const std::size_t body_at = out.find("\">", message_at) + 2;
        const std::size_t body_end = out.find("</failure></testcase>", body_at);
        ASSERT_NE(body_end, std::string::npos);
        const std::string message = xml_unescape(std::string_view{out}.substr(message_at, body_at - 2 - message_at));
        const std::string body = xml_unescape(std::string_view{out}.substr(body_at, body_end - body_at));

        const std::string expected = fill(expect->message, places);
        // The attribute is a shortened message, so only the first line of the expected text is
        // required there; the body must hold it whole.
        EXPECT_TRUE(message.starts_with(expected.substr(0, expected.find('\n'))))
            << "message=\"" << message.substr(0, 300) << "\"";
        // Measured after unescaping, so a long reference counts as the bytes it stands for.
        EXPECT_LE(message.size(), message_limit) << "the message attribute is not short";
        EXPECT_TRUE(body.starts_with("case '" + name + "' failed at suite/hook_chain.cpp:")) << body.substr(0, 300);
        EXPECT_NE(body.find(expected), std::string::npos) << "the body lacks the failure message";
        EXPECT_LT(body.size(), parser_text_limit) << "the body is longer than a parser reads by default";
        for (const auto& also : expect->also)
            EXPECT_NE(body.find(fill(also, places)), std::string::npos) << "\"" << also << "\" not shown";
        for (const auto& absent : expect->absent)
            EXPECT_EQ(body.find(fill(absent, places)), std::string::npos) << "\"" << absent << "\" shown";
    }
}

void expect_interrupted_report(const std::string& out, const Row& row, std::string_view signal_name,
                               const std::filesystem::path& file) {
    // Taken from the row's own arguments; those that a setting adds are not looked at.
    const bool junit = std::find(row.args.begin(), row.args.end(), "junit") != row.args.end();
    std::vector<std::string> cut;  // the cases reported as cut short
    if (junit) {
        support::write_file(file, out);
        const support::ChildResult lint = support::run_child(xmllint_path, {"--noout", file.string()});
        EXPECT_EQ(lint.exit_code, 0) << "xmllint: " << lint.err.substr(0, 2000);
        EXPECT_NE(out.find(" failures=\"0\" errors=\"0\""), std::string::npos) << out.substr(0, 500);
        EXPECT_EQ(out.find("<failure"), std::string::npos) << "a case cut short counted as failed";
        const std::string said = "The run was interrupted by " + std::string{signal_name} + ": ";
        EXPECT_NE(out.find(said), std::string::npos) << out.substr(0, 2000);
        // The XML has no line with an "interrupted" outcome, so the cut-short cases are recognised
        // by the header of their output.
        for (const std::string& name : case_names())
            if (out.find("---- " + name + " output so far ----") != std::string::npos) cut.push_back(name);
    } else {
        std::size_t reported = 0;
        std::istringstream lines{out};
        std::string summary;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t dots = line.find(" ... ");
            if (line.starts_with("test ") && dots != std::string::npos) {
                ++reported;
                const std::string outcome = line.substr(dots + 5);
                // A "FAILED" line is an error here even when the row lists failures.
                EXPECT_TRUE(outcome == "ok" || outcome == "interrupted") << line;
                if (outcome == "interrupted") cut.push_back(line.substr(5, dots - 5));
            } else if (line.starts_with("test result: ")) {
                summary = line;
            }
        }
        const std::string start = "test result: interrupted by " + std::string{signal_name} + ". ";
        EXPECT_TRUE(summary.starts_with(start)) << "summary: " << summary;
        EXPECT_NE(summary.find(" passed; 0 failed; " + std::to_string(cut.size()) + " interrupted; "),
                  std::string::npos)
            << summary;
        unsigned long passed = 0;
        unsigned long not_run = 0;
        // The counts are read only behind the expected start; substr would throw on a summary
        // shorter than it. Otherwise both stay 0 and the sums below fail as well.
        if (summary.starts_with(start)) {
            std::istringstream counts{summary.substr(start.size())};
            counts >> passed;
            const std::size_t at = summary.find(" interrupted; ");
            // The 14 skips " interrupted; ", and std::stoul reads the number there and ignores the
            // words after it.
            if (at != std::string::npos) not_run = std::stoul(summary.substr(at + 14));
        }
        // With 5 passed, 2 cut short and 4 not run there must be 11 cases, but only 7 outcome
        // lines, as a case that never started has none.
        EXPECT_EQ(passed + cut.size() + not_run, case_names().size()) << summary;
        EXPECT_EQ(reported, passed + cut.size()) << "one line per case that ended";
    }
    // The signal is sent once a tove has noted its pid, so some case was under way.
    ASSERT_FALSE(cut.empty()) << "no case was reported as cut short";
    bool found_in_its_run = false;
    for (const std::string& name : cut) {
        SCOPED_TRACE("case " + name);
        const std::string header = "---- " + name + " output so far ----\n";
        const std::size_t at = out.find(header);
        ASSERT_NE(at, std::string::npos) << "what it had done is not shown";
        const std::string body = out.substr(at + header.size(), out.find("\n---- ", at + header.size()) - at);
        // The XML is searched here without being unescaped, so the quotes round the name are still
        // entities.
        EXPECT_TRUE(body.starts_with("case " + std::string{junit ? "&apos;" : "'"} + name + (junit ? "&apos;" : "'") +
                                     " was cut short"))
            << body.substr(0, 300);
        // Both texts must stand with the same case. One such case is enough, since others may have
        // been cut short outside their hanging run.
        if (body.find("tove hook-check (TOVE_SESSION_ID=") != std::string::npos &&
            body.find("to run tove again by hand") != std::string::npos)
            found_in_its_run = true;
    }
    EXPECT_TRUE(found_in_its_run) << "no case cut short shows its hanging run and the command to run it again";
}

}  // namespace matrix
