#pragma once
// The runner's command line, parsed by hand from one table of options that
// also gives the checks and --help: the option names are the ones people
// already type for this kind of runner, and every mistake is reported before
// anything runs. The program adds options of its own to the table.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

enum class ColorMode { auto_detect, always, never };

struct Options {
    std::vector<std::string> filters;  // OR-ed; empty selects everything
    std::vector<std::string> skips;
    bool exact = false;
    bool list = false;
    bool help = false;
    bool capture = true;
    std::size_t test_threads = 1;
    std::string_view format = "pretty";  // a name from report::formats()
    ColorMode color = ColorMode::auto_detect;
    std::optional<std::string> logfile;
};

// A command line that cannot be parsed; what() is the text after "error: ".
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One entry of the option table.
struct OptionDef {
    std::vector<std::string_view> names;  // as typed: {"-q", "--quiet"}
    std::string_view value_name;          // "N", "DIR"; empty for a flag
    std::string help;                     // for --help; '\n' breaks it into lines
    bool repeatable = false;              // otherwise a second use is refused
    // Takes the value as it is parsed ("" for a flag) and throws UsageError
    // for a bad one. Called before any case starts, also for --list and --help.
    std::function<void(std::string_view value)> apply;
};

// Values of the usual kinds, checked the same way for every option; each
// throws UsageError naming `option`.
// Seconds > 0 and at most a year, in whole milliseconds (at most three
// decimals that are not zero), as exactly those milliseconds.
std::chrono::milliseconds seconds_value(std::string_view option, std::string_view value);
// Any text but the empty one; `what` says what is missing ("a directory").
std::string_view nonempty_value(std::string_view option, std::string_view value, std::string_view what);

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

inline constexpr const char* test_threads_env = "HOOK_CHAIN_TEST_THREADS";

// `args` excludes the program name. `processors` is the default worker count
// (0 when unknown, which means one). `extra` are the program's own options.
// Throws UsageError.
Options parse_options(std::span<const std::string_view> args, const EnvLookup& env, unsigned processors,
                      std::span<const OptionDef> extra = {});

// The --help text; `program` is how the executable was invoked.
std::string usage(std::string_view program, std::span<const OptionDef> extra = {});

}  // namespace runner
