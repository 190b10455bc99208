// A stand-in suite for the runner's tests: the real suite's case names, as
// `hook_chain --list` gives them, with trivial bodies. Every case passes unless RUNNER_DEMO_FAIL names it:
//
//   RUNNER_DEMO_FAIL=hook_idle_sets_idle_ready=check,session_cache_populated_on_lookup=throw
//
// ways to fail: check (CHECK_EQ_MSG), throw (std::runtime_error), unknown
// (throws an int), raw (a message and output that are not clean text), flood
// (prints 1 MiB of numbered lines first).
// With RUNNER_DEMO_JOURNAL=PATH each case appends "start NAME THREAD_NAME" and
// "end NAME" lines to PATH, and the first case to start records first the
// --timeout value the cases see ("timeout MS" or "timeout none").
// It declares the suite's options (--timeout, --keep-failed) and name as the
// suite does, so the reports and command lines read the same.

#include "runner/check.hpp"
#include "runner/run.hpp"
#include "support/built.hpp"
#include "support/case_names.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Set while the command line is read, before any case starts.
std::optional<std::chrono::milliseconds> child_timeout;

// Each line is appended whole under one lock, so lines from concurrent cases never mix.
void journal(const std::string& line) {
    static std::mutex lock;
    const char* path = std::getenv("RUNNER_DEMO_JOURNAL");
    if (path == nullptr) return;
    const std::lock_guard held(lock);
    std::FILE* file = std::fopen(path, "ab");
    if (file == nullptr) throw std::runtime_error("cannot open journal");
    const std::string text = line + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write journal");
}

std::string failure_kind(std::string_view name) {
    const char* chosen = std::getenv("RUNNER_DEMO_FAIL");
    if (chosen == nullptr) return {};
    std::string_view rest = chosen;
    while (!rest.empty()) {
        const std::string_view item = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string{item.substr(eq + 1)};
    }
    return {};
}

#ifdef _WIN32
// The thread's description, as SetThreadDescription left it.
std::string current_thread_name() {
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(found));
    PWSTR description = nullptr;
    if (describe == nullptr || FAILED(describe(::GetCurrentThread(), &description))) return {};
    std::string name;
    for (const wchar_t* c = description; *c != L'\0'; ++c) name.push_back(static_cast<char>(*c));  // ASCII names
    ::LocalFree(description);
    return name;
}
#else
std::string current_thread_name() {
    std::array<char, 16> thread_name{};
    pthread_getname_np(pthread_self(), thread_name.data(), thread_name.size());
    return thread_name.data();
}
#endif

// 16 bytes: "%015d\n".
std::string fmt_line(int n) {
    const std::string digits = std::to_string(n);
    return std::string(15 - digits.size(), '0') + digits + "\n";
}

void demo_case(std::string_view name) {
    static std::once_flag timeout_told;
    std::call_once(timeout_told, [] {
        journal(child_timeout ? "timeout " + std::to_string(child_timeout->count()) : "timeout none");
    });
    journal("start " + std::string{name} + " " + current_thread_name());

    std::cout << name << " says hello on stdout\n";
    std::cerr << name << " says hello on stderr\n";
    std::clog << name << " says hello on stdlog" << std::endl;
    // Long enough that two cases in a row would overlap if they were not run one after another.
    if (std::getenv("RUNNER_DEMO_JOURNAL") != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds{20});
    journal("end " + std::string{name});

    const std::string kind = failure_kind(name);
    if (kind == "check") {
        const int exit_code = 57;
        CHECK_EQ_MSG(exit_code, 0, "hook-check should always exit 0");
    } else if (kind == "throw") {
        throw std::runtime_error("spool <main> is locked & \"busy\"");
    } else if (kind == "unknown") {
        throw 42;
    } else if (kind == "flood") {
        for (int line = 0; line < 65536; ++line) std::cout << fmt_line(line);
        CHECK_MSG(false, "flooded");
    } else if (kind == "raw") {
        std::cout << "bell \x07, escape \x1b[31m, not UTF-8 \xff\xfe, and a tab\tend\n";
        std::cout << "\x1b[2J\x1b]0;title\x07\rtest forged ... ok, C1 \xc2\x9b"
                     "2J, raw \x9b"
                     "2J, DEL \x7f\n";
        CHECK_MSG(false, "control \x01 and \xc3\x28 broken\nsecond line");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<runner::OptionDef> options{
        {{"--timeout"},
         "SECS",
         "limit each child process a case starts to SECS\nseconds",
         false,
         [](std::string_view value) { child_timeout = runner::seconds_value("--timeout", value); }},
        {{"--keep-failed"},
         "DIR",
         "keep what a failed case leaves behind in DIR/<case>\ninstead of removing it",
         false,
         [](std::string_view value) { (void)runner::nonempty_value("--keep-failed", value, "a directory"); }},
    };
    // The names come from the suite itself, so they cannot drift from its table.
    const std::vector<std::string> names = support::case_names(built::suite);
    std::vector<runner::Case> table;
    table.reserve(names.size());
    // Every case is demo_case, told its own name. Each says it is written here,
    // as the suite's table says where each of its cases is.
    for (const std::string& name : names)
        table.push_back(
            {name, [case_name = std::string_view{name}] { demo_case(case_name); }, std::source_location::current()});
    runner::run(argc, argv, {.name = "hook_chain", .cases = table, .options = std::move(options), .help_notes = {}});
    return 0;
}
