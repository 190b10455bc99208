// No process of a run outlives it, even one that a tove starts as the suite's
// own child (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS), outside every job of the
// run: it is ended before a sandbox is removed, so it never makes one again.
#include "support/built.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using support::utf8;

TEST(WindowsJobs, a_process_started_as_the_suites_own_child_is_ended_before_a_sandbox_goes) {
    const support::TempDir tmp;
    const support::TempDir logs;
    // The forgetful tove (three cases fail), each of its nine runs starting
    // one such process (files in `logs` say which), which makes the run's
    // home again once it is gone.
    const auto result =
        support::run_child(built::for_the_suite, {"--test-threads", "2"},
                           {{"TMPDIR", utf8(tmp.path())}, {"HOOK_CHAIN_LINGER_LOG", utf8(logs.path())}});
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    EXPECT_NE(result.out.find("test result: FAILED. 4 passed; 3 failed;"), std::string::npos) << result.out;
    int tried = 0;
    std::string names;  // what the toves left in `logs`, for the reader of a failure
    for (const fs::directory_entry& named : fs::directory_iterator(logs.path())) {
        const std::string name = named.path().filename().string();
        names += " " + name;
        if (name.starts_with("tove-")) ++tried;
        if (!name.starts_with("copy-")) continue;
        // A copy may have been ended while its tove was still starting it.
        const std::string pid = name.substr(5, name.find('-', 5) - 5);
        const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, std::stoul(pid));
        if (process == nullptr) continue;  // gone
        // Alive, and the tove's copy rather than a newcomer that took its pid.
        std::wstring image(MAX_PATH, L'\0');
        auto size = static_cast<DWORD>(image.size());
        const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                           ::QueryFullProcessImageNameW(process, 0, image.data(), &size) &&
                           image.substr(0, size).ends_with(L"tove_for_the_suite.exe");
        ::CloseHandle(process);
        EXPECT_FALSE(alive) << "process " << pid << " outlived the suite";
    }
    EXPECT_EQ(tried, 9) << "each tove run tried to start one";
    EXPECT_TRUE(fs::is_empty(tmp.path()))
        << "a sandbox was made again in " << utf8(tmp.path()) << "\nprocesses started:" << names << "\n"
        << result.err;
}

}  // namespace
