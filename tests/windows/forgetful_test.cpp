// The suite against a Windows tove that forgets .idle-ready after hook-idle:
// exactly the cases that look for it fail, each with its own message, and the
// suite exits 101.
#include "support/built.hpp"
#include "support/child.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

TEST(WindowsTove, that_forgets_idle_ready_fails_exactly_the_cases_that_look_for_it) {
    const auto result = support::run_child(built::forgetful, {"--test-threads", "2"}, {});
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    std::set<std::string> failed;
    std::set<std::string> passed;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("test ")) continue;
        const std::string name = line.substr(5, line.find(' ', 5) - 5);
        if (line.ends_with(" ... FAILED")) failed.insert(name);
        if (line.ends_with(" ... ok")) passed.insert(name);
    }
    EXPECT_EQ(failed, (std::set<std::string>{"full_hook_chain_deliver_check_idle", "hook_idle_leaves_messages_for_poll",
                                             "hook_idle_sets_idle_ready"}))
        << result.out;
    EXPECT_EQ(passed.size(), 4u) << result.out;
    for (const char* message :
         {".idle-ready should be set by hook-idle", ".idle-ready should be set after hook-idle completes",
          ".idle-ready should be set after hook-idle"})
        EXPECT_NE(result.out.find(message), std::string::npos) << message;
}

}  // namespace
