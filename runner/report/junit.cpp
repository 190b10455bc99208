// One JUnit XML document, written whole at the end of the run because the
// failure count sits in the opening element.

#include "runner/report/reporter.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>

namespace runner::report {
namespace {

bool allowed_in_xml(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Escapes markup, drops what XML 1.0 forbids (most control characters) and
// turns bytes that are not UTF-8 into U+FFFD as the driver decodes tove's
// output, so the document always parses.
std::string xml_escape(std::string_view input) {
    std::string escaped;
    escaped.reserve(input.size());
    while (!input.empty()) {
        const text::Character c = text::first_character(input);
        const std::size_t length = c.length;
        if (!c.well_formed) {
            escaped += "\xEF\xBF\xBD";
            input.remove_prefix(length);
            continue;
        }
        switch (c.code_point) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default:
                if (allowed_in_xml(c.code_point)) escaped.append(input.substr(0, length));
        }
        input.remove_prefix(length);
    }
    return escaped;
}

double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

class Junit final : public Reporter {
public:
    Junit(Output& out, std::string_view suite_name) : out_(out), suite_name_(xml_escape(suite_name)) {}

    void run_started(std::size_t case_count) override { total_ = case_count; }
    void case_started(std::string_view) override {}
    void case_running_long(std::string_view, std::chrono::nanoseconds) override {}
    void case_ended(const CaseEnd& end) override {
        const std::string head = fmt::format(R"(<testcase classname="{}" name="{}" time="{:.3f}")", suite_name_,
                                             xml_escape(end.name), seconds(end.duration));
        if (end.passed) {
            cases_ += head + "/>";
            return;
        }
        ++failed_;
        const std::string_view first_line = end.message.substr(0, end.message.find('\n'));
        cases_ += fmt::format(R"({}><failure type="assert" message="{}">{}</failure></testcase>)", head,
                              xml_escape(first_line), xml_escape(end.output));
    }
    void run_ended(const RunEnd&) override {
        out_.write(
            fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<testsuites><testsuite name=\"{0}\" package=\"{0}\" id=\"0\" "
                        "errors=\"0\" failures=\"{1}\" tests=\"{2}\" skipped=\"0\">{3}"
                        "<system-out/><system-err/></testsuite></testsuites>\n",
                        suite_name_, failed_, total_, cases_));
    }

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
