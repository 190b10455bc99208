#include "driver/run_log.hpp"

#include "driver/shell.hpp"
#include "driver/tove.hpp"

#include "os/command_line.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"

namespace driver {

namespace {

// The bytes a rerun reads, in a new file; false when it cannot be written.
bool write_input_file(const std::filesystem::path& path, std::string_view bytes) {
    os::Fd fd = os::open_file(path, os::OpenFor{.write = true, .create = true, .truncate = true});
    return fd.valid() && os::write_all(fd.get(), bytes) == 0 && fd.close() == 0;
}

// `path` with `now_at` in place of `was_at`, where it lies below it.
std::filesystem::path moved(const std::filesystem::path& path, const std::filesystem::path& was_at,
                            const std::filesystem::path& now_at) {
    const std::filesystem::path below = path.lexically_relative(was_at);
    if (below.empty() || *below.begin() == "..") return path;
    return below == "." ? now_at : now_at / below;
}

}  // namespace

std::string RunLog::after_run() const {
    if (!watch_.after) return {};
    const std::string changes = watch_.after();
    return changes.empty() ? "  in the sandbox it changed nothing\n" : "  in the sandbox:\n" + changes;
}

std::vector<Rerun> RunLog::reruns(const std::filesystem::path& now_at, const std::vector<std::filesystem::path>& starts,
                                  const std::filesystem::path& was_at) const {
    std::vector<Rerun> reruns;
    for (const Started& started : runs_) {
        const std::size_t index = reruns.size();
        // From what the run started from, when it was copied: in a fresh copy
        // of that, <start>.rerun, made by the line itself.
        const bool from_start = index < starts.size() && !starts[index].empty();
        const FreshCopy fresh =
            from_start ? FreshCopy{starts[index], std::filesystem::path{starts[index]} += ".rerun"} : FreshCopy{};
        // Its home and data home, moved from where the sandbox was to where
        // the run starts again.
        const std::filesystem::path& from = was_at.empty() ? started.home : was_at;
        const std::filesystem::path& to = from_start ? fresh.copy : now_at;
        std::optional<std::filesystem::path> data_home;
        if (started.data_home) data_home = moved(*started.data_home, from, to);
        Command command =
            tove_command(Tove{started.program, moved(started.home, from, to), started.time_limit, nullptr, data_home});
        command.args = started.args;
        command.env.insert(command.env.end(), started.own_env.begin(), started.own_env.end());
        // On Windows, in a kept sandbox: a cmd.exe line, its input in a file
        // beside the sandbox, <sandbox>.<N>.stdin.
        if (os::reruns_in_cmd && now_at != from) {
            const std::filesystem::path input_file = std::filesystem::path{now_at} +=
                "." + std::to_string(index + 1) + ".stdin";
            const std::string copy = from_start ? cmd_fresh_copy(fresh) : std::string{};
            const std::string line = cmd_command(command, input_file.string());
            if (!line.empty() && (!from_start || !copy.empty()) && write_input_file(input_file, started.input)) {
                reruns.push_back(Rerun{started.label, copy + line});
                continue;
            }
        }
        reruns.push_back(Rerun{started.label, shell_command(command, started.input, from_start ? &fresh : nullptr)});
    }
    return reruns;
}

}  // namespace driver
