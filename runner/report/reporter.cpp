/*
 * Maps a format name to the function that builds its reporter, with one constant table behind
 * lookup, listing and creation.
 */
#include "runner/report/reporter.hpp"

#include <array>
#include <stdexcept>

namespace runner::report {
namespace {

constexpr std::array<Format, 4> all_formats{{
    {"pretty", make_pretty},
    {"terse", make_terse},
    {"json", make_json},
    {"junit", make_junit},
}};

}  // namespace

std::span<const Format> formats() { return all_formats; }

const Format* find_format(std::string_view name) {
    // The match is exact and case-sensitive; the pointer refers to the static table, so it stays
    // valid and is not to be freed.
    for (const Format& format : all_formats)
        if (format.name == name) return &format;
    return nullptr;
}

std::string format_names() {
    std::string text;
    for (std::size_t i = 0; i < all_formats.size(); ++i) {
        // With four entries, i = 1 and 2 add a comma and i = 3 adds "or": "pretty, terse, json or
        // junit".
        if (i > 0) text += i + 1 == all_formats.size() ? " or " : ", ";
        text += all_formats[i].name;
    }
    return text;
}

std::unique_ptr<Reporter> make_reporter(std::string_view format, const ReporterSettings& settings) {
    const Format* found = find_format(format);
    if (found == nullptr) throw std::invalid_argument("no report format '" + std::string{format} + "'");
    return found->make(settings);
}

}  // namespace runner::report
