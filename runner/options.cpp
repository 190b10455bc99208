#include "runner/options.hpp"

#include "runner/report/reporter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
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

ColorMode parse_color(std::string_view text) {
    if (text == "auto") return ColorMode::auto_detect;
    if (text == "always") return ColorMode::always;
    if (text == "never") return ColorMode::never;
    throw UsageError{fmt::format("invalid value '{}' for --color (expected auto, always or never)", text)};
}

// What the runner's own options leave behind while the command line is read.
struct ParseState {
    Options options;
    std::optional<std::string_view> format;
    bool quiet = false;
    std::optional<std::size_t> threads;
};

// The runner's options in the order --help shows them; -h/--help comes last,
// after the program's own.
std::vector<OptionDef> runner_options(ParseState& state) {
    Options& options = state.options;
    return {
        {{"--exact"},
         "",
         "match FILTERs and --skip values against whole names\ninstead of substrings",
         false,
         [&](std::string_view) { options.exact = true; }},
        {{"--skip"},
         "FILTER",
         "leave out cases whose names contain FILTER\n(repeatable)",
         true,
         [&](std::string_view value) { options.skips.emplace_back(value); }},
        {{"--list"},
         "",
         "list the selected cases instead of running them, in\nthe report format (terse: the \"NAME: test\" lines "
         "alone,\nwith no count; json: discovery events)",
         false,
         [&](std::string_view) { options.list = true; }},
        {{"--test-threads"},
         "N",
         "run up to N cases at once (N >= 1; default: the\nnumber of processors)",
         false,
         [&](std::string_view value) {
             state.threads = parse_count(value);
             if (!state.threads)
                 throw UsageError{fmt::format(
                     "invalid value '{}' for --test-threads (expected a whole number of at least 1)", value)};
         }},
        {{"--nocapture"},
         "",
         "let cases print straight to the terminal instead of\nshowing their output only when they fail",
         false,
         [&](std::string_view) { options.capture = false; }},
        {{"--format"},
         "FORMAT",
         fmt::format("report as {} (default), {}", report::formats().front().name,
                     // The default leads, the rest follow as a sentence.
                     report::format_names().substr(report::formats().front().name.size() + 2)),
         false,
         [&](std::string_view value) {
             const report::Format* format = report::find_format(value);
             if (format == nullptr)
                 throw UsageError{
                     fmt::format("invalid value '{}' for --format (expected {})", value, report::format_names())};
             state.format = format->name;
         }},
        {{"-q", "--quiet"},
         "",
         "report as terse (a dot per passing case, a line per\nfailing one); not together with --format",
         false,
         [&](std::string_view) { state.quiet = true; }},
        {{"--color"},
         "WHEN",
         "colour ok and FAILED: auto (default: only on a\nterminal, when NO_COLOR is unset or empty and TERM\nis not "
         "dumb), always, never; never in --logfile",
         false,
         [&](std::string_view value) { options.color = parse_color(value); }},
        {{"--logfile"},
         "PATH",
         "also write the report to PATH",
         false,
         [&](std::string_view value) { options.logfile = std::string{nonempty_value("--logfile", value, "a path")}; }},
        {{"-h", "--help"}, "", "show this help and run nothing", false, [&](std::string_view) { options.help = true; }},
    };
}

// The runner's options with the program's before -h/--help.
std::vector<const OptionDef*> table(const std::vector<OptionDef>& own, std::span<const OptionDef> extra) {
    std::vector<const OptionDef*> all;
    for (std::size_t i = 0; i + 1 < own.size(); ++i) all.push_back(&own[i]);
    for (const OptionDef& option : extra) all.push_back(&option);
    all.push_back(&own.back());
    return all;
}

const OptionDef* find_option(const std::vector<const OptionDef*>& all, std::string_view name) {
    for (const OptionDef* option : all)
        for (const std::string_view spelling : option->names)
            if (spelling == name) return option;
    return nullptr;
}

}  // namespace

// The limit is handed on as milliseconds; a year of seconds is far beyond any
// sensible child limit and keeps the conversion clear of overflow. A value
// finer than a millisecond is refused rather than rounded: rounded, it would
// be enforced, and reported, as a limit other than the one given.
std::chrono::milliseconds seconds_value(std::string_view option, std::string_view value) {
    constexpr std::int64_t max_seconds = 365LL * 24 * 3600;
    constexpr std::size_t max_digits = 8;  // of max_seconds
    const auto invalid = [&] {
        return UsageError{fmt::format(
            "invalid value '{}' for {} (expected a positive number of seconds, at most a year)", value, option)};
    };
    // Read from the digits rather than through a double: the limit is then
    // exactly the one given, and no floating-point from_chars is needed (some
    // standard libraries, libc++ 16 among them, have none).
    constexpr auto npos = std::string_view::npos;
    if (value.empty() || value.find_first_not_of("0123456789.") != npos) throw invalid();
    const std::size_t point = value.find('.');
    const std::string_view whole = value.substr(0, point);
    const std::string_view fraction = point == npos ? "" : value.substr(point + 1);
    if (fraction.find('.') != npos || (whole.empty() && fraction.empty())) throw invalid();
    const std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
    if (significant.size() > max_digits) throw invalid();
    std::int64_t seconds = 0;
    for (const char digit : significant) seconds = seconds * 10 + (digit - '0');
    const bool fraction_nonzero = fraction.find_first_not_of('0') != npos;
    if ((seconds == 0 && !fraction_nonzero) || seconds > max_seconds || (seconds == max_seconds && fraction_nonzero))
        throw invalid();
    if (fraction.find_first_not_of('0', 3) != npos)
        throw UsageError{
            fmt::format("invalid value '{}' for {} (limits are kept to the millisecond: give at most "
                        "three decimals)",
                        value, option)};
    std::chrono::milliseconds::rep milliseconds = seconds;
    for (std::size_t i = 0; i < 3; ++i)
        milliseconds = milliseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return std::chrono::milliseconds{milliseconds};
}

std::string_view nonempty_value(std::string_view option, std::string_view value, std::string_view what) {
    if (value.empty()) throw UsageError{fmt::format("option '{}' requires {}", option, what)};
    return value;
}

Options parse_options(std::span<const std::string_view> args, const EnvLookup& env, unsigned processors,
                      std::span<const OptionDef> extra) {
    ParseState state;
    const std::vector<OptionDef> own = runner_options(state);
    const std::vector<const OptionDef*> all = table(own, extra);
    Options& options = state.options;
    // A second use of an option that is not repeatable is more likely a slip than
    // intent, flags included: which of two --format values was meant?
    std::set<const OptionDef*> seen;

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

        const OptionDef* option = find_option(all, name);
        if (option == nullptr) throw UsageError{fmt::format("unrecognized option '{}'", arg)};
        // Named by its long spelling without dashes, "-q" as "quiet", in the
        // wording users of this kind of runner already know.
        if (!option->repeatable && !seen.insert(option).second) {
            const std::string_view spelling = option->names.back();
            throw UsageError{
                fmt::format("Option '{}' given more than once", spelling.substr(spelling.find_first_not_of('-')))};
        }
        if (option->value_name.empty()) {
            if (inline_value) throw UsageError{fmt::format("option '{}' takes no value", name)};
            option->apply("");
            continue;
        }

        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw UsageError{fmt::format("option '{}' requires a value", name)};
        }
        option->apply(value);
    }

    // Both name the format: whichever was meant, the other is a slip, as a
    // second --format is.
    if (state.quiet && state.format)
        throw UsageError{"options '-q' (--quiet) and '--format' cannot be used together: -q is --format terse"};
    options.format = state.format.value_or(state.quiet ? "terse" : report::formats().front().name);

    // Listing and help run no case, so a stale variable cannot break them: the
    // build lists the cases after linking, whatever the environment holds.
    if (!state.threads && !options.list && !options.help) {
        // The option wins, so a stale variable cannot break a command line that overrides it.
        if (const auto from_env = env(test_threads_env)) {
            state.threads = parse_count(*from_env);
            if (!state.threads)
                throw UsageError{fmt::format("invalid value '{}' in {} (expected a whole number of at least 1)",
                                             *from_env, test_threads_env)};
        }
    }
    options.test_threads = state.threads.value_or(processors == 0 ? 1 : processors);
    return options;
}

std::string usage(std::string_view program, std::span<const OptionDef> extra) {
    constexpr std::string_view indent = "    ";
    constexpr std::size_t label_width = 20;
    ParseState unused;  // the table's actions are not called here
    const std::vector<OptionDef> own = runner_options(unused);
    std::string options;
    for (const OptionDef* option : table(own, extra)) {
        std::string label = fmt::format("{}", fmt::join(option->names, ", "));
        if (!option->value_name.empty()) label += fmt::format(" {}", option->value_name);
        std::string_view help = option->help;
        bool first = true;
        do {
            const std::string_view line = help.substr(0, help.find('\n'));
            help.remove_prefix(std::min(help.size(), line.size() + 1));
            options += fmt::format("{}{:<{}}{}\n", indent, first ? label : "", label_width, line);
            first = false;
        } while (!help.empty());
    }
    return fmt::format(
        R"(Usage: {} [OPTIONS] [FILTERS...]

Runs the cases whose names contain at least one FILTER (all cases when none
is given) and reports each outcome. Exit status: 0 when no selected case
failed, 101 when one did or when the command line is wrong.

Options:
{}
Options take their value as --opt VALUE or --opt=VALUE; "--" ends options.

Environment:
    {}  number of cases to run at once when --test-threads
                             is not given
)",
        program, options, test_threads_env);
}

}  // namespace runner
