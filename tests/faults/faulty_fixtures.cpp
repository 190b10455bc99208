// The fixtures with one fault each; see faulty_fixtures.hpp.

#include "faulty_fixtures.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace faulty {
namespace {

// Reads the environment on each call and returns the requested fault, or an empty string when the
// variable is unset or empty, which means no fault. Any value but the three known ones throws, so
// a misspelled fault stops the fixture instead of running as if none were set.
std::string fault() {
    const char* value = std::getenv("HOOK_CHAIN_FIXTURE_FAULT");
    std::string text = value == nullptr ? "" : value;
    if (!text.empty() && text != "create_agent:idle-ready" && text != "create_agent:session-cache" &&
        text != "write_file:skip-idle-ready")
        throw std::invalid_argument("unknown HOOK_CHAIN_FIXTURE_FAULT " + text);
    return text;
}

}  // namespace

std::filesystem::path create_agent(const std::filesystem::path& home, std::string_view agent,
                                   std::string_view session_id, std::source_location where) {
    std::filesystem::path perch = real_create_agent(home, agent, session_id, where);
    const std::string which = fault();
    if (which == "create_agent:idle-ready") real_write_file(perch / ".idle-ready", "");
    if (which == "create_agent:session-cache") real_write_file(home / ".vesk" / "tovery" / ".session-cache", "");
    return perch;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    // Only the last path component is compared, so .idle-ready is skipped in whatever directory it
    // belongs to.
    if (fault() == "write_file:skip-idle-ready" && path.filename() == ".idle-ready") return;
    real_write_file(path, content);
}

}  // namespace faulty
