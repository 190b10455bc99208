// run_process on its own: what a child inherits, and what a child that has gone
// does to us.
#include "driver/process.hpp"

#include "support/built.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#endif

namespace {

using driver::Command;
using driver::run_process;

TEST(RunProcess, concurrent_children_hold_only_their_own_three_pipes) {
    const std::size_t fds_before = support::open_handle_count();
    std::mutex mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    threads.reserve(16);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int run = 0; run < 20; ++run) {
                std::string seen;
                try {
                    const auto result = run_process(Command{built::fake_list_fds, {}, {}}, "ping");
                    if (result.exit_code != 0 || result.stdout_bytes != "0\n1\n2\n") seen = result.stdout_bytes;
                } catch (const std::exception& error) {
                    seen = error.what();
                }
                if (!seen.empty()) {
                    const std::lock_guard lock(mutex);
                    wrong.push_back(seen);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(wrong.empty()) << wrong.size() << " children saw more than 0, 1, 2; the first:\n" << wrong.front();
    EXPECT_EQ(support::open_handle_count(), fds_before) << "pipe ends left open in the parent";
    EXPECT_FALSE(support::has_unreaped_child());
}

// Descriptors a program was started with may lack close-on-exec: the first
// spawn must still hand the child only its three pipes. A fresh process of
// this test binary (threadsafe death-test style) stands for such a program:
// it opens two descriptors without close-on-exec, one high and one low, before
// it spawns anything.
TEST(RunProcess, descriptors_without_close_on_exec_from_before_the_first_spawn_stay_with_us) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX descriptors: on Windows a child inherits only the handles its start names "
                    "(PROC_THREAD_ATTRIBUTE_HANDLE_LIST), which concurrent_children_hold_only_their_own_three_pipes "
                    "checks";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int low = ::open("/dev/null", O_RDONLY);
            const int high = ::fcntl(low, F_DUPFD, 700);
            std::string seen = "not started";
            try {
                seen = run_process(Command{built::fake_list_fds, {}, {}}, "").stdout_bytes;
            } catch (const std::exception& error) {
                seen = error.what();
            }
            std::fprintf(stderr, "child saw: %s|", seen.c_str());
            std::_Exit(low > 2 && high == 700 && seen == "0\n1\n2\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

// Sixteen runs at once, each child ending with its whole output still in the
// pipe: every run must see its own child's end (one wake-up may stand for the
// ends of many children) and still get all of its output.
TEST(RunProcess, concurrent_children_that_end_before_their_output_is_read_are_each_seen_to_end) {
    const std::string input(std::size_t{8} * 1024, 'i');
    std::mutex mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    threads.reserve(16);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int run = 0; run < 10; ++run) {
                const std::string tag = std::to_string(t) + "." + std::to_string(run);
                std::string seen;
                try {
                    const auto result = run_process(Command{built::fake_echo, {tag}, {}}, input + tag);
                    const std::string expected = "arg=" + tag + std::string(1, '\0') + "stdin=" + input + tag;
                    if (result.exit_code != 0 || !result.stdout_bytes.starts_with(expected))
                        seen = tag + ": exit " + std::to_string(result.exit_code) + ", " +
                               std::to_string(result.stdout_bytes.size()) + " bytes of output";
                } catch (const std::exception& error) {
                    seen = tag + ": " + error.what();
                }
                if (!seen.empty()) {
                    const std::lock_guard lock(mutex);
                    wrong.push_back(seen);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(wrong.empty()) << wrong.size() << " runs went wrong; the first: " << wrong.front();
    EXPECT_FALSE(support::has_unreaped_child());
}

TEST(RunProcess, a_child_that_closed_its_input_leaves_the_rest_unread_and_is_reaped) {
    // Default SIGPIPE: if the driver let the signal through, this test process would die.
    ASSERT_TRUE(support::let_sigpipe_kill());
    const std::string input(std::size_t{1024} * 1024, 'x');  // far more than a pipe holds
    const auto result = run_process(Command{built::fake_close_stdin, {}, {}}, input);
    EXPECT_EQ(result.exit_code, 0);
#ifdef _WIN32
    // What reached the pipe before the child closed it is gone with the pipe,
    // uncounted: at most the pipe's buffer and one chunk of the writer's.
    EXPECT_GE(result.input_unread, input.size() - std::size_t{128} * 1024);
    EXPECT_FALSE(support::has_unreaped_child());
#else
    EXPECT_EQ(result.input_unread, input.size());
    sigset_t pending;
    sigset_t mask;
    ::sigpending(&pending);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(::sigismember(&pending, SIGPIPE)) << "SIGPIPE left pending";
    EXPECT_FALSE(::sigismember(&mask, SIGPIPE)) << "SIGPIPE left blocked";
    EXPECT_FALSE(support::has_unreaped_child()) << "the child was left running or unreaped";
#endif
}

TEST(RunProcess, keeps_a_bounded_prefix_of_each_output_and_counts_the_rest) {
    const auto result = run_process(Command{built::fake_flood, {}, {}}, "", {std::nullopt, 1000});
    constexpr std::uint64_t total = std::uint64_t{8} * 1024 * 1024;
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.stdout_bytes.size(), 1000u);
    ASSERT_EQ(result.stderr_bytes.size(), 1000u);
    EXPECT_EQ(result.stdout_bytes.substr(0, 3), "abc");
    EXPECT_EQ(result.stderr_bytes.substr(0, 3), "ABC");
    EXPECT_EQ(result.stdout_cut, total - 1000);
    EXPECT_EQ(result.stderr_cut, total - 1000);
}

TEST(RunProcess, reports_the_signal_that_ended_a_child) {
    const auto result = run_process(Command{built::fake_killed, {}, {}}, "");
    EXPECT_EQ(result.exit_code, support::killed.exit_code);
    EXPECT_EQ(result.term_signal, support::killed.term_signal);
}

}  // namespace
