#pragma once
// The fixtures with one fault each, for the suite built for fixture faults. Its
// source is every suite's; only its link differs: `--wrap` (see CMakeLists.txt)
// sends the calls to create_agent and write_file to the versions declared here,
// which do the real work and then, when HOOK_CHAIN_FIXTURE_FAULT asks for it,
// one thing wrong. It lets the matrix reach the checks a case makes before tove
// ever runs, which no faulty tove can.
//
//   create_agent:idle-ready     the perch comes with .idle-ready already in it
//   create_agent:session-cache  tovery comes with a .session-cache already in it
//   write_file:skip-idle-ready  writing .idle-ready does nothing
//
// The linker knows functions by their mangled names, which CMake holds (one
// place) and hands in. Should a signature change, `__real_` names a symbol that
// no longer exists and the link fails, rather than the seam quietly vanishing.

#include <filesystem>
#include <source_location>
#include <string_view>

#if !defined(HOOK_CHAIN_CREATE_AGENT_SYMBOL) || !defined(HOOK_CHAIN_WRITE_FILE_SYMBOL)
#error "the mangled names of fixtures::create_agent and fixtures::write_file come from CMake"
#endif

namespace faulty {

// The fixtures' own functions.
std::filesystem::path real_create_agent(const std::filesystem::path& home, std::string_view agent,
                                        std::string_view session_id,
                                        std::source_location where) __asm__("__real_" HOOK_CHAIN_CREATE_AGENT_SYMBOL);
void real_write_file(const std::filesystem::path& path,
                     std::string_view content) __asm__("__real_" HOOK_CHAIN_WRITE_FILE_SYMBOL);

// What the suite's calls reach instead.
std::filesystem::path create_agent(const std::filesystem::path& home, std::string_view agent,
                                   std::string_view session_id,
                                   std::source_location where) __asm__("__wrap_" HOOK_CHAIN_CREATE_AGENT_SYMBOL);
void write_file(const std::filesystem::path& path,
                std::string_view content) __asm__("__wrap_" HOOK_CHAIN_WRITE_FILE_SYMBOL);

}  // namespace faulty
