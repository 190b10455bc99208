#pragma once
// Which agent a hook host session belongs to: the agent whose perch's
// info.json holds that session_id. Answers found by scanning are remembered in
// tovery/.session-cache, a compact JSON object {session id: tove_id}.

#include <filesystem>
#include <optional>
#include <string>

namespace tove {

// The name of the agent bound to `session` under `tovery`, or nullopt when
// none is. A cache entry is used only after the perch it names confirms it; a
// scan hit is written back to the cache (failures to write are only warned
// about: the cache saves time, it holds no truth of its own).
std::optional<std::string> find_agent(const std::filesystem::path& tovery, const std::string& session);

}  // namespace tove
