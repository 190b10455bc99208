// Paths as they are. As the user typed them, outside the ANSI code page: the
// temporary directory (TMPDIR), the directory --keep-failed keeps into and the
// --logfile are the ones named, and a tove finds its sandbox by the HOME it is
// given. As a tove made them: names that a plain Win32 path cannot reach are
// listed and removed with the rest of the sandbox.
#include "support/built.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using support::utf8;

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
    // Every path the report shows under it, the rerun commands' included.
    const std::string typed = utf8(kept);
    for (std::size_t at = result.out.find("kept-"); at != std::string::npos; at = result.out.find("kept-", at + 1)) {
        const std::size_t end = at + std::string_view{"kept-\u03a9"}.size();
        EXPECT_TRUE(end >= typed.size() && result.out.compare(end - typed.size(), typed.size(), typed) == 0)
            << result.out.substr(at, 40);
    }
    EXPECT_NE(support::read_file_or_empty(log).find(summary), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp)) << "every sandbox made in " << utf8(tmp) << " is removed or kept";
}

TEST(WindowsPaths, names_a_plain_path_cannot_reach_are_listed_and_removed_with_the_sandbox) {
    const support::TempDir tmp;
    // The same forgetful tove, leaving trail., "trail ", NUL, CON, aux.txt and
    // dir. (holding NUL and x.) in every home: three cases fail and list them.
    const auto result = support::run_child(built::odd_names, {"--test-threads", "2"}, {{"TMPDIR", utf8(tmp.path())}});
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    EXPECT_NE(result.out.find("test result: FAILED. 4 passed; 3 failed;"), std::string::npos) << result.out;
    const std::string listing = result.out.substr(0, result.out.find("---- hook_idle_leaves_messages_for_poll"));
    for (const char* line :
         {"\n  CON (3 bytes)\n", "\n  NUL (3 bytes)\n", "\n  aux.txt (3 bytes)\n", "\n  dir./\n",
          "\n  dir./NUL (3 bytes)\n", "\n  dir./x. (3 bytes)\n", "\n  trail  (3 bytes)\n", "\n  trail. (3 bytes)\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << "no line" << line << "in\n" << listing;
    EXPECT_EQ(result.out.find("listing stopped"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a sandbox is left in " << utf8(tmp.path());
}

}  // namespace
