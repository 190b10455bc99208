// Writes back what it was given, as NUL-terminated records: "arg=..." for each
// argument, "stdin=..." for its whole input, "env=NAME=VALUE" for each entry of
// its environment, in order.
#include "fake.hpp"

#include <cwchar>

#ifdef _WIN32
#include <windows.h>

#include <vector>

// The environment and arguments as the system holds them, in UTF-8.
std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}
#else
// POSIX leaves declaring environ to the program (glibc does only under _GNU_SOURCE).
extern char** environ;  // NOLINT(readability-redundant-declaration)
#endif

int main(int argc, char** argv) {
    std::string report;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i) report.append("arg=").append(utf8(args[i])).push_back('\0');
    ::LocalFree(args);
    report.append("stdin=").append(fake::read_input()).push_back('\0');
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
        if (entry[0] != L'=') report.append("env=").append(utf8(entry)).push_back('\0');
    ::FreeEnvironmentStringsW(block);
#else
    for (int i = 1; i < argc; ++i) report.append("arg=").append(argv[i]).push_back('\0');
    report.append("stdin=").append(fake::read_input()).push_back('\0');
    for (char** entry = environ; *entry != nullptr; ++entry) report.append("env=").append(*entry).push_back('\0');
#endif
    fake::write_all(1, report);
}
