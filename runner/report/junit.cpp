// One JUnit XML document, written whole at the end of the run because the
// failure count sits in the opening element.

#include "runner/report/reporter.hpp"

#include <fmt/format.h>

namespace runner::report {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` and its code
// point, or 0 when the first byte does not begin one.
std::size_t decode_one(std::string_view text, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        value = (value << 6) | (byte(i) & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

bool allowed_in_xml(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Escapes markup, drops what XML 1.0 forbids (most control characters) and
// turns bytes that are not UTF-8 into U+FFFD, so the document always parses.
std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = decode_one(text, c);
        if (length == 0) {
            escaped += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default:
                if (allowed_in_xml(c)) escaped.append(text.substr(0, length));
        }
        text.remove_prefix(length);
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
        out_.write(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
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
