#pragma once
// Force-included (-include) into the suite built for fixture faults. The cases
// call create_agent and write_file by name; from here on those names mean the
// versions below, which do the real work and then, when HOOK_CHAIN_FIXTURE_FAULT
// asks for it, one thing wrong. It lets the matrix reach the checks a case makes
// before tove ever runs, which no faulty tove can.
//
//   create_agent:idle-ready     the perch comes with .idle-ready already in it
//   create_agent:session-cache  tovery comes with a .session-cache already in it
//   write_file:skip-idle-ready  writing .idle-ready does nothing

#include "fixtures/perch.hpp"
#include "fixtures/sandbox.hpp"

#include <filesystem>
#include <string_view>

namespace fixtures {

std::filesystem::path faulty_create_agent(const std::filesystem::path& home, std::string_view agent,
                                          std::string_view session_id);
void faulty_write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace fixtures

#define create_agent faulty_create_agent
#define write_file faulty_write_file
