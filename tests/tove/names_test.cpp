// What the reference tove refuses as a name on Windows, checked on every
// platform: the rule is plain text handling, and a mistake in it would only
// show on a Windows machine otherwise.
#include "tove/names.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace {

TEST(ToveWindowsNames, refuses_what_cannot_be_a_windows_path_component) {
    const std::vector<std::pair<std::string_view, bool>> rows{
        {"agent", false}, {"a:b", true},     {"a<b", true},    {"a>b", true},      {"a\"b", true},    {"a|b", true},
        {"a?b", true},    {"a*b", true},     {"agent.", true}, {"agent ", true},   {".agent", false}, {"CON", true},
        {"con", true},    {"Con.txt", true}, {"NUL", true},    {"nul .log", true}, {"AUX", true},     {"PRN", true},
        {"COM1", true},   {"lpt9.x", true},  {"COM10", false}, {"CONSOLE", false}, {"icon", false},   {"NULL", false},
        {"LPT", false},   {"", false},       {"a.b.c", false},
    };
    for (const auto& [name, refused] : rows) EXPECT_EQ(tove::windows_refuses(name), refused) << '"' << name << '"';
}

}  // namespace
