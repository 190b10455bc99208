#pragma once
// Small helpers shared by the runner's tests.

#include "child.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace runner_test {

inline const std::string demo_path = RUNNER_DEMO_PATH;

// Runs the demo with `args`; the demo's own variables and the thread count
// start unset so the parent's environment cannot leak into a test.
inline ChildResult run_demo(const std::vector<std::string>& args, EnvChanges env = {},
                            Stdout mode = Stdout::pipe) {
    EnvChanges changes{{"RUNNER_DEMO_FAIL", std::nullopt},
                       {"RUNNER_DEMO_JOURNAL", std::nullopt},
                       {"HOOK_CHAIN_TEST_THREADS", std::nullopt},
                       {"NO_COLOR", std::nullopt}};
    for (auto& [name, value] : env) {
        bool replaced = false;
        for (auto& change : changes) {
            if (change.first == name) {
                change.second = value;
                replaced = true;
            }
        }
        if (!replaced) changes.emplace_back(name, value);
    }
    std::vector<std::string> argv{demo_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, changes, mode);
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "runner_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create temporary directory");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Replaces the run of `chars` that follows each `marker` with `replacement`:
// how times and source lines are taken out of reports before comparing.
inline std::string mask_after(std::string text, std::string_view marker, std::string_view chars,
                              std::string_view replacement) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        const auto begin = at + marker.size();
        auto end = text.find_first_not_of(chars, begin);
        if (end == std::string::npos) end = text.size();
        text.replace(begin, end - begin, replacement);
        at = begin + replacement.size();
    }
    return text;
}

// Reports with durations and the demo's source lines made constant.
inline std::string normalise(std::string text) {
    text = mask_after(std::move(text), "finished in ", "0123456789.", "S.SS");
    text = mask_after(std::move(text), "\"exec_time\":", "0123456789.eE+-", "T");
    text = mask_after(std::move(text), "time=\"", "0123456789.", "T");
    return mask_after(std::move(text), "demo.cpp:", "0123456789:", "LINE:COLUMN:");
}

}  // namespace runner_test
