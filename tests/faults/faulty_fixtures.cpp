// The fixtures with one fault each; see faulty_fixtures.hpp. Not force-included
// itself, so the names here are the real ones.

#include "fixtures/perch.hpp"
#include "fixtures/sandbox.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fixtures {
namespace {

std::string fault() {
    const char* value = std::getenv("HOOK_CHAIN_FIXTURE_FAULT");
    const std::string text = value == nullptr ? "" : value;
    if (!text.empty() && text != "create_agent:idle-ready" && text != "create_agent:session-cache" &&
        text != "write_file:skip-idle-ready")
        throw std::invalid_argument("unknown HOOK_CHAIN_FIXTURE_FAULT " + text);
    return text;
}

}  // namespace

std::filesystem::path faulty_create_agent(const std::filesystem::path& home, std::string_view agent,
                                          std::string_view session_id) {
    std::filesystem::path perch = create_agent(home, agent, session_id);
    const std::string which = fault();
    if (which == "create_agent:idle-ready") write_file(perch / ".idle-ready", "");
    if (which == "create_agent:session-cache") write_file(home / ".vesk" / "tovery" / ".session-cache", "");
    return perch;
}

void faulty_write_file(const std::filesystem::path& path, std::string_view content) {
    if (fault() == "write_file:skip-idle-ready" && path.filename() == ".idle-ready") return;
    write_file(path, content);
}

}  // namespace fixtures
