// One JUnit XML document, written whole at the end of the run because the
// failure count sits in the opening element. It parses with a parser's
// default limits, whatever a case printed: each failure's message is short and
// its body bounded.

#include "runner/report/console.hpp"

#include "text/utf8.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace runner::report {
namespace {

bool allowed_in_xml(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The text a parser will read back: bytes that are not UTF-8 become U+FFFD as
// the driver decodes tove's output, and what XML 1.0 forbids (most control
// characters) is dropped, so the document always parses.
std::string xml_text(std::string_view input) {
    std::string text;
    text.reserve(input.size());
    while (!input.empty()) {
        // ASCII from the space on, the bulk of any output, is kept as it is.
        const std::size_t plain =
            text::prefix_while(input, [](unsigned char byte) { return byte >= 0x20 && text::is_ascii(byte); });
        text.append(input.substr(0, plain));
        input.remove_prefix(plain);
        if (input.empty()) break;
        const text::Character c = text::first_character(input);
        if (!c.well_formed)
            text += "\xEF\xBF\xBD";
        else if (allowed_in_xml(c.code_point))
            text.append(input.substr(0, c.length));
        input.remove_prefix(c.length);
    }
    return text;
}

// Markup escaped in text that xml_text made; the parser reads back the same
// number of bytes.
std::string escape_markup(std::string_view text) {
    constexpr std::string_view markup = "&<>\"'";
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        const std::size_t plain = std::min(text.find_first_of(markup), text.size());
        escaped.append(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty()) break;
        switch (text.front()) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += "&apos;"; break;
        }
        text.remove_prefix(1);
    }
    return escaped;
}

std::string xml_escape(std::string_view input) { return escape_markup(xml_text(input)); }

// The failure's message attribute: its first line, short. The whole text is
// the element's body.
constexpr std::size_t message_bytes = 1024;

// The body: the case's output whole when it is not larger than this, otherwise
// its beginning and its end (the failure text opens it, the record of each
// tove run, the sandbox listing and the rerun commands close it) around a line
// that says how much was left out. Parsers refuse larger text by default
// (libxml2 at 10,000,000 bytes, "huge text node"), and a dashboard shows none
// of it.
constexpr std::size_t body_bytes = std::size_t{8} << 20;
constexpr std::size_t body_end_bytes = std::size_t{1} << 20;

std::string short_message(std::string_view message) {
    const std::string text = xml_text(message.substr(0, message.find('\n')));
    const std::string_view kept = text::cut_utf8(text, message_bytes);
    return escape_markup(kept) + (kept.size() < text.size() ? "\xE2\x80\xA6" : "");  // U+2026 when cut
}

std::string bounded_body(std::string_view output) {
    const std::string text = xml_text(output);
    if (text.size() <= body_bytes) return escape_markup(text);
    const std::string_view head = text::cut_utf8(text, body_bytes - body_end_bytes);
    std::size_t tail_at = text.size() - body_end_bytes;
    while (tail_at < text.size() && (static_cast<unsigned char>(text[tail_at]) & 0xC0) == 0x80) ++tail_at;
    const std::string_view tail = std::string_view{text}.substr(tail_at);
    return escape_markup(head) + "\n[the JUnit report leaves out " +
           std::to_string(text.size() - head.size() - tail.size()) + " bytes of this case's output here]\n" +
           escape_markup(tail);
}

class Junit final : public Reporter {
public:
    Junit(Output& out, std::string_view suite_name) : out_(out), suite_name_(xml_escape(suite_name)) {}

    void run_started(std::size_t case_count) override { total_ = case_count; }
    void case_ended(const CaseEnd& end) override {
        const std::string head = fmt::format(R"(<testcase classname="{}" name="{}" time="{:.3f}")", suite_name_,
                                             xml_escape(end.name), seconds(end.duration));
        if (end.passed) {
            cases_ += head + "/>";
            return;
        }
        ++failed_;
        cases_ += fmt::format(R"({}><failure type="assert" message="{}">{}</failure></testcase>)", head,
                              short_message(end.message), bounded_body(end.output));
    }
    void run_ended(const RunEnd&) override {
        out_.write(
            fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<testsuites><testsuite name=\"{0}\" package=\"{0}\" id=\"0\" "
                        "errors=\"0\" failures=\"{1}\" tests=\"{2}\" skipped=\"0\">{3}"
                        "<system-out/><system-err/></testsuite></testsuites>\n",
                        suite_name_, failed_, total_, cases_));
    }

    // A list is no test report: JUnit lists as the pretty format does.
    void case_listed(std::string_view name) override { out_.write(listed_line(name)); }
    void list_ended(std::size_t case_count) override { out_.write(list_count(case_count)); }

private:
    Output& out_;
    std::string suite_name_;  // escaped
    std::string cases_;
    std::size_t total_ = 0;
    std::size_t failed_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_junit(const ReporterSettings& settings) {
    return std::make_unique<Junit>(settings.out, settings.suite_name);
}

}  // namespace runner::report
