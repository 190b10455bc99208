#pragma once
// The runner's command line, parsed by hand: the option names are the ones
// people already type for this kind of runner, and every mistake is reported
// before anything runs.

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

enum class Format { pretty, terse, json, junit };
enum class ColorMode { auto_detect, always, never };

struct Options {
    std::vector<std::string> filters;  // OR-ed; empty selects everything
    std::vector<std::string> skips;
    bool exact = false;
    bool list = false;
    bool help = false;
    bool capture = true;
    std::size_t test_threads = 1;
    Format format = Format::pretty;
    ColorMode color = ColorMode::auto_detect;
    std::optional<std::string> logfile;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> keep_failed;  // where failed cases' leftovers go; the program decides what they are
};

// A command line that cannot be parsed; what() is the text after "error: ".
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

inline constexpr const char* test_threads_env = "HOOK_CHAIN_TEST_THREADS";

// `args` excludes the program name. `processors` is the default worker count
// (0 when unknown, which means one). Throws UsageError.
Options parse_options(std::span<const std::string_view> args, const EnvLookup& env, unsigned processors);

// The --help text; `program` is how the executable was invoked.
std::string usage(std::string_view program);

}  // namespace runner
