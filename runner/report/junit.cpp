// One JUnit XML document, written whole at the end of the run because the
// failure count sits in the opening element. It is what the stricter of the
// common schemas (Ant's) asks for, which the other (Jenkins') accepts too: on
// testsuite name, timestamp, hostname, tests, failures, errors and time, a
// properties element before the cases and system-out and system-err after
// them; on testcase name, classname and time and nothing else; on failure a
// type. It is ASCII throughout, every other character a character reference,
// so a reader that guesses the encoding cannot guess wrong, and it parses with
// a parser's default limits whatever a case printed: each failure's message is
// short and its body bounded.

#include "runner/report/console.hpp"

#include "text/escape.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace runner::report {
namespace {

bool allowed_in_xml(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The text as the report shows it: control characters made visible as the
// pretty report makes them (\x1b, \u{9b}), line feeds and tabs kept.
std::string shown(std::string_view input) { return text::escape_controls(input); }

// Shown text as markup: bytes that are not UTF-8 become U+FFFD as the driver
// decodes tove's output, what XML 1.0 forbids becomes U+FFFD too, markup is
// escaped, and everything beyond ASCII is a character reference.
std::string to_xml(std::string_view input) {
    std::string xml;
    xml.reserve(input.size());
    while (!input.empty()) {
        // Printable ASCII but markup, the bulk of any output, is kept as it is.
        const std::size_t plain = text::prefix_while(input, [](unsigned char byte) {
            return byte >= 0x20 && text::is_ascii(byte) && byte != '&' && byte != '<' && byte != '>' && byte != '"' &&
                   byte != '\'';
        });
        xml.append(input.substr(0, plain));
        input.remove_prefix(plain);
        if (input.empty()) break;
        const text::Character c = text::first_character(input);
        input.remove_prefix(c.length);
        if (!c.well_formed) {
            xml += "&#xFFFD;";
            continue;
        }
        switch (c.code_point) {
            case '&': xml += "&amp;"; continue;
            case '<': xml += "&lt;"; continue;
            case '>': xml += "&gt;"; continue;
            case '"': xml += "&quot;"; continue;
            case '\'': xml += "&apos;"; continue;
            case '\n':
            case '\t': xml += static_cast<char>(c.code_point); continue;
            default: break;
        }
        xml +=
            fmt::format("&#x{:X};", static_cast<std::uint32_t>(allowed_in_xml(c.code_point) ? c.code_point : 0xFFFD));
    }
    return xml;
}

// The failure's message attribute: its first line, short. The whole text is
// the element's body.
constexpr std::size_t message_bytes = 1024;

// The body: the case's output whole when it shows in no more than this,
// otherwise its beginning and its end (the failure text opens it, the record
// of each tove run, the sandbox listing and the rerun commands close it)
// around a line that says how much was left out. Parsers refuse larger text by
// default (libxml2 at 10,000,000 bytes, "huge text node"), and a dashboard
// shows none of it.
constexpr std::size_t body_bytes = std::size_t{8} << 20;
constexpr std::size_t body_end_bytes = std::size_t{1} << 20;

std::string short_message(std::string_view message) {
    const std::string text = text::escape_controls(message.substr(0, message.find('\n')), text::Breaks::escaped);
    const std::string_view kept = text::cut_utf8(text, message_bytes);
    return to_xml(kept) + (kept.size() < text.size() ? "&#x2026;" : "");  // an ellipsis when cut
}

std::string bounded_body(std::string_view output) {
    const std::string text = shown(output);
    if (text.size() <= body_bytes) return to_xml(text);
    const std::string_view head = text::cut_utf8(text, body_bytes - body_end_bytes);
    std::size_t tail_at = text.size() - body_end_bytes;
    while (tail_at < text.size() && (static_cast<unsigned char>(text[tail_at]) & 0xC0) == 0x80) ++tail_at;
    const std::string_view tail = std::string_view{text}.substr(tail_at);
    return to_xml(head) + "\n[the JUnit report leaves out " + std::to_string(text.size() - head.size() - tail.size()) +
           " bytes of this case's output here]\n" + to_xml(tail);
}

// The run's start as the schema's timestamp wants it: UTC, to the second, no zone.
std::string timestamp(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{day};
    const long long of_day = (seconds - day).count();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), of_day / 3600,
                       of_day / 60 % 60, of_day % 60);
}

class Junit final : public Reporter {
public:
    Junit(Output& out, std::string_view suite_name, std::string_view host_name)
        : out_(out), suite_name_(to_xml(suite_name)), host_name_(to_xml(host_name.empty() ? "localhost" : host_name)) {}

    void run_started(std::size_t) override { started_ = std::chrono::system_clock::now(); }
    void case_ended(const CaseEnd& end) override {
        for (const std::string& note : end.notes) notes_ += fmt::format("{}: {}\n", end.name, note);
        if (end.ending == Ending::interrupted) {
            // Not judged, so no test case: what it had done goes with the
            // suite's output, which the schema allows and viewers show.
            interrupted_.push_back({std::string{end.name}, std::string{end.output}});
            return;
        }
        ++total_;
        const std::string head = fmt::format(R"(<testcase name="{}" classname="{}" time="{:.3f}")", to_xml(end.name),
                                             suite_name_, seconds(end.duration));
        if (end.passed()) {
            cases_ += head + "/>\n";
            return;
        }
        ++failed_;
        cases_ += fmt::format("{}><failure type=\"assert\" message=\"{}\">{}</failure></testcase>\n", head,
                              short_message(end.message), bounded_body(end.output));
    }
    void run_ended(const RunEnd& end) override {
        std::string system_out;
        if (!end.interrupted_by.empty()) {
            std::sort(interrupted_.begin(), interrupted_.end());
            std::string text = fmt::format(
                "The run was interrupted by {}: {} cases cut short (not judged, so not "
                "among the test cases), {} not run.\n",
                end.interrupted_by, end.interrupted, end.not_run);
            for (const auto& [name, output] : interrupted_)
                text += fmt::format("\n---- {} output so far ----\n{}", name, output);
            system_out = bounded_body(text);
        }
        if (!notes_.empty()) system_out += to_xml(shown((system_out.empty() ? "notes:\n" : "\nnotes:\n") + notes_));
        out_.write(fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites>\n"
            "<testsuite name=\"{0}\" timestamp=\"{1}\" hostname=\"{2}\" tests=\"{3}\" failures=\"{4}\" errors=\"0\" "
            "time=\"{5:.3f}\" package=\"{0}\" id=\"0\">\n"
            "<properties><property name=\"filtered_out\" value=\"{6}\"/></properties>\n"
            "{7}{8}<system-err/></testsuite>\n"
            "</testsuites>\n",
            suite_name_, timestamp(started_), host_name_, total_, failed_, seconds(end.elapsed), end.filtered_out,
            cases_, system_out.empty() ? "<system-out/>" : "<system-out>" + system_out + "</system-out>"));
    }

    // A list is no test report: JUnit lists as the pretty format does.
    void case_listed(std::string_view name, const std::source_location&) override { out_.write(listed_line(name)); }
    void list_ended(std::size_t case_count) override { out_.write(list_count(case_count)); }

private:
    Output& out_;
    std::string suite_name_;  // as markup
    std::string host_name_;   // as markup
    std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    std::string cases_;
    std::string notes_;
    std::vector<std::pair<std::string, std::string>> interrupted_;  // name, output so far
    std::size_t total_ = 0;
    std::size_t failed_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_junit(const ReporterSettings& settings) {
    return std::make_unique<Junit>(settings.out, settings.suite_name, settings.host_name);
}

}  // namespace runner::report
