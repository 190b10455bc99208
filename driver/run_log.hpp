#pragma once
// The log of a case's tove runs: how each ended, for the failure report, and
// how each was started, so that a failed case can show how to start it again
// by hand.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace driver {

// One run as a failed case shows it: what its record called it, and the shell
// command line that starts it again (see shell_command) with its home moved to
// where the sandbox is now.
struct Rerun {
    std::string label;
    std::string command;
};

// What the runs of one case leave for its failure report. Each run's record
// (how it ended, its stderr if any: the story a failure message alone would
// not tell) goes to `say` as the run ends; the runner shows what a case says
// only when it fails. Each run is also remembered as it was started, so that a
// failed case can show how to start it again by hand once it knows where its
// sandbox went.
class RunLog {
public:
    using Say = std::function<void(std::string_view)>;
    // `note` takes what the case's reader should know even when it passes (a
    // slow hook run), one line each.
    // `watch` looks at the sandbox around each run, for its record: `before`
    // just before the run starts, with the run's number (1 for the first) and
    // its home as the run finds it; `after` once it has ended, however it
    // ended, returning the lines that say what the run changed there ("" for
    // nothing). Either may be empty.
    struct Watch {
        std::function<void(std::size_t run)> before;
        std::function<std::string()> after;
    };
    explicit RunLog(Say say = {}, Say note = {}, Watch watch = {})
        : say_(std::move(say)), note_(std::move(note)), watch_(std::move(watch)) {}

    // The runs told so far, in the order they started, each with `now_at` in
    // place of `was_at` (by default: the home it ran against) in its home and
    // data home. A run with a directory in `starts` (the first run's first; an
    // empty path for none), a copy of its sandbox as it started, runs instead
    // in a copy of that made afresh by the command line itself,
    // <start>.rerun, so that pasting it again starts from the same state. On
    // Windows a rerun of a kept sandbox is a cmd.exe line whose input is a
    // file written beside it, <sandbox>.<N>.stdin.
    std::vector<Rerun> reruns(const std::filesystem::path& now_at,
                              const std::vector<std::filesystem::path>& starts = {},
                              const std::filesystem::path& was_at = {}) const;

    // A run as it was started, kept apart from its home so that the home can be
    // swapped for where the sandbox went (what the runs themselves tell).
    struct Started {
        std::string label;
        std::filesystem::path program;
        std::filesystem::path home;
        std::optional<std::filesystem::path> data_home;  // unset: home/.vesk
        std::optional<std::chrono::milliseconds> time_limit;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> own_env;  // set beyond tove_command's
        std::string input;
    };
    void started(Started run) { runs_.push_back(std::move(run)); }
    void say(std::string_view record) const {
        if (say_) say_(record);
    }
    void note(std::string_view line) const {
        if (note_) note_(line);
    }
    // Just before the run last started starts.
    void before_run() const {
        if (watch_.before) watch_.before(runs_.size());
    }
    // What the run changed, as lines of its record: "  in the sandbox it
    // changed nothing" or "  in the sandbox:" and a line per entry.
    std::string after_run() const;

private:
    Say say_;
    Say note_;
    Watch watch_;
    std::vector<Started> runs_;
};

}  // namespace driver
