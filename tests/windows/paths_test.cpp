// Paths as the user typed them, outside the ANSI code page: the temporary
// directory (TMPDIR), the directory --keep-failed keeps into and the --logfile
// are the ones named, and a tove finds its sandbox by the HOME it is given.
#include "support/built.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
    const std::u8string bytes = path.u8string();
    return {bytes.begin(), bytes.end()};
}

TEST(WindowsPaths, the_temporary_directory_keep_directory_and_log_file_are_the_ones_typed) {
    const support::TempDir base;
    const fs::path tmp = base.path() / u8"wtmp-\u03a9";
    const fs::path kept = base.path() / u8"kept-\u03a9";
    const fs::path log = base.path() / u8"log-\u20ac.txt";
    fs::create_directory(tmp);
    // The tove that forgets .idle-ready: three cases fail and are kept, and the
    // other four pass only where tove found the sandbox the suite made.
    const auto result = support::run_child(built::forgetful,
                                           {"--test-threads", "2", "--keep-failed", utf8(kept), "--logfile", utf8(log)},
                                           {{"TMPDIR", utf8(tmp)}});
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    const std::string summary = "test result: FAILED. 4 passed; 3 failed;";
    EXPECT_NE(result.out.find(summary), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.out.find("sandbox " + utf8(tmp) + "\\"), std::string::npos) << result.out;
    for (const char* name :
         {"full_hook_chain_deliver_check_idle", "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready"}) {
        EXPECT_TRUE(fs::is_directory(kept / name / ".vesk")) << name;
        EXPECT_NE(result.out.find("sandbox kept in " + utf8(kept / name)), std::string::npos) << name;
    }
    EXPECT_NE(support::read_file_or_empty(log).find(summary), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp)) << "every sandbox made in " << utf8(tmp) << " is removed or kept";
}

}  // namespace
