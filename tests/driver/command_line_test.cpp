// The command line a Windows child is started with: each argument must come
// back whole from the child's own split, whatever it holds. The table's lines
// are what the quoting must produce; on Windows each is also split again by
// CommandLineToArgvW, and handed to a real child, which reports what it got.
#include "os/command_line.hpp"
#include "driver/process.hpp"

#include "support/built.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct Row {
    std::string arg;
    std::string quoted;
};

const std::vector<Row> rows{
    {"plain", "plain"},
    {"", R"("")"},
    {"two words", R"("two words")"},
    {"tab\there", "\"tab\there\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(C:\dir\file)", R"(C:\dir\file)"},
    {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
    {R"(back\"quote)", R"("back\\\"quote")"},
    {R"(\\server\share\ x)", R"("\\server\share\ x")"},
    {R"(ends\\)", R"(ends\\)"},
    {R"(a\\"b)", R"("a\\\\\"b")"},
    {"%PATH% & ^ | < >", R"("%PATH% & ^ | < >")"},
    {"\xC3\xBC"
     "ber \xE2\x82\xAC",
     "\"\xC3\xBC"
     "ber \xE2\x82\xAC\""},
};

TEST(CommandLine, quotes_each_argument_so_the_split_gives_it_back) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arg);
        EXPECT_EQ(os::quote_argument(row.arg), row.quoted);
    }
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

TEST(CommandLine, comes_back_whole_from_the_systems_own_split) {
    std::vector<std::string> args;
    for (const Row& row : rows) args.push_back(row.arg);
    const std::wstring line = wide(os::command_line(R"(C:\Program Files\tove\tove.exe)", args));
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(count, static_cast<int>(args.size()) + 1);
    EXPECT_EQ(std::wstring(split[0]), LR"(C:\Program Files\tove\tove.exe)");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::wstring(split[i + 1]), wide(args[i])) << args[i];
    ::LocalFree(split);
}

TEST(CommandLine, reaches_a_child_whole) {
    std::vector<std::string> args;
    for (const Row& row : rows) args.push_back(row.arg);
    const auto result = driver::run_process(driver::Command{built::fake_echo, args, {}}, "");
    std::string expected;
    for (const auto& arg : args) expected.append("arg=").append(arg).push_back('\0');
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.stdout_bytes.starts_with(expected)) << result.stdout_bytes.substr(0, 400);
}
#endif

}  // namespace
