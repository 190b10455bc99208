#include "runner/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

namespace runner {
namespace {

// Whole number >= 1, digits only: "+4", " 4" and "4x" are mistakes, not 4.
std::optional<std::size_t> parse_count(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// The limit is handed on as milliseconds; a year of seconds is far beyond any
// sensible child limit and keeps the conversion clear of overflow.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
    constexpr double max_seconds = 365.0 * 24 * 3600;
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (!(seconds > 0) || seconds > max_seconds) return std::nullopt;
    // Rounded up, so a tiny positive limit never becomes "no time at all".
    return std::chrono::milliseconds{static_cast<std::chrono::milliseconds::rep>(std::ceil(seconds * 1000))};
}

Format parse_format(std::string_view text) {
    if (text == "pretty") return Format::pretty;
    if (text == "terse") return Format::terse;
    if (text == "json") return Format::json;
    if (text == "junit") return Format::junit;
    throw UsageError{fmt::format("invalid value '{}' for --format (expected pretty, terse, json or junit)", text)};
}

ColorMode parse_color(std::string_view text) {
    if (text == "auto") return ColorMode::auto_detect;
    if (text == "always") return ColorMode::always;
    if (text == "never") return ColorMode::never;
    throw UsageError{fmt::format("invalid value '{}' for --color (expected auto, always or never)", text)};
}

bool takes_value(std::string_view name) {
    return name == "--skip" || name == "--test-threads" || name == "--format" || name == "--color" ||
           name == "--logfile" || name == "--timeout" || name == "--keep-failed";
}

bool is_flag(std::string_view name) {
    return name == "--exact" || name == "--list" || name == "--nocapture" || name == "-q" || name == "--quiet" ||
           name == "-h" || name == "--help";
}

}  // namespace

Options parse_options(std::span<const std::string_view> args, const EnvLookup& env, unsigned processors) {
    Options options;
    std::optional<Format> format;
    bool quiet = false;
    std::optional<std::size_t> threads;
    std::set<std::string_view> seen;  // single-valued options: a second one is more likely a slip than intent

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") {
            for (++i; i < args.size(); ++i) options.filters.emplace_back(args[i]);
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            options.filters.emplace_back(arg);
            continue;
        }

        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }

        if (is_flag(name)) {
            if (inline_value) throw UsageError{fmt::format("option '{}' takes no value", name)};
            if (name == "-h" || name == "--help") options.help = true;
            else if (name == "--exact") options.exact = true;
            else if (name == "--list") options.list = true;
            else if (name == "--nocapture") options.capture = false;
            else quiet = true;
            continue;
        }
        if (!takes_value(name)) throw UsageError{fmt::format("unrecognized option '{}'", arg)};

        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw UsageError{fmt::format("option '{}' requires a value", name)};
        }
        if (name == "--skip") {
            options.skips.emplace_back(value);
            continue;
        }
        if (!seen.insert(name).second) throw UsageError{fmt::format("option '{}' given more than once", name)};

        if (name == "--test-threads") {
            threads = parse_count(value);
            if (!threads)
                throw UsageError{fmt::format(
                    "invalid value '{}' for --test-threads (expected a whole number of at least 1)", value)};
        } else if (name == "--format") {
            format = parse_format(value);
        } else if (name == "--color") {
            options.color = parse_color(value);
        } else if (name == "--logfile") {
            if (value.empty()) throw UsageError{"option '--logfile' requires a path"};
            options.logfile = std::string{value};
        } else if (name == "--keep-failed") {
            if (value.empty()) throw UsageError{"option '--keep-failed' requires a directory"};
            options.keep_failed = std::string{value};
        } else {
            options.timeout = parse_seconds(value);
            if (!options.timeout)
                throw UsageError{fmt::format(
                    "invalid value '{}' for --timeout (expected a positive number of seconds, at most a year)",
                    value)};
        }
    }

    // --format names the format outright; -q only changes the default.
    options.format = format.value_or(quiet ? Format::terse : Format::pretty);

    // Listing and help run no case, so a stale variable cannot break them: the
    // build lists the cases after linking, whatever the environment holds.
    if (!threads && !options.list && !options.help) {
        // The option wins, so a stale variable cannot break a command line that overrides it.
        if (const auto from_env = env(test_threads_env)) {
            threads = parse_count(*from_env);
            if (!threads)
                throw UsageError{fmt::format("invalid value '{}' in {} (expected a whole number of at least 1)",
                                             *from_env, test_threads_env)};
        }
    }
    options.test_threads = threads.value_or(processors == 0 ? 1 : processors);
    return options;
}

std::string usage(std::string_view program) {
    return fmt::format(
        R"(Usage: {} [OPTIONS] [FILTERS...]

Runs the cases whose names contain at least one FILTER (all cases when none
is given) and reports each outcome. Exit status: 0 when no selected case
failed, 101 when one did or when the command line is wrong.

Options:
    --exact             match FILTERs and --skip values against whole names
                        instead of substrings
    --skip FILTER       leave out cases whose names contain FILTER
                        (repeatable)
    --list              list the selected cases instead of running them
    --test-threads N    run up to N cases at once (N >= 1; default: the
                        number of processors)
    --nocapture         let cases print straight to the terminal instead of
                        showing their output only when they fail
    --format FORMAT     report as pretty (default), terse, json or junit
    -q, --quiet         report as terse (one character per case)
    --color WHEN        colour ok and FAILED: auto (default: only on a
                        terminal and when NO_COLOR is unset), always, never
    --logfile PATH      also write the report to PATH
    --timeout SECS      limit each child process a case starts to SECS
                        seconds
    --keep-failed DIR   keep what a failed case leaves behind in DIR/<case>
                        instead of removing it
    -h, --help          show this help and run nothing

Options take their value as --opt VALUE or --opt=VALUE; "--" ends options.

Environment:
    {}  number of cases to run at once when --test-threads
                             is not given
)",
        program, test_threads_env);
}

}  // namespace runner
