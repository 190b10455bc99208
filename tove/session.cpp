#include "session.hpp"

#include "files.hpp"
#include "names.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <vector>

namespace tove {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* cache_name = ".session-cache";

Json parse(const std::string& text) {
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// True when `agent`'s perch really is bound to `session`: its info.json names
// the session and names the agent itself (a perch copied under another name
// would otherwise answer for an agent it is not).
bool perch_holds_session(const std::filesystem::path& tovery, const std::string& agent,
                         const std::string& session) {
    const auto text = read_file(tovery / agent / "info.json");
    if (!text) {
        return false;
    }
    const Json info = parse(*text);
    if (!info.is_object()) {
        return false;
    }
    const auto session_id = info.find("session_id");
    const auto tove_id = info.find("tove_id");
    return session_id != info.end() && tove_id != info.end() && session_id->is_string() &&
           tove_id->is_string() && session_id->get_ref<const std::string&>() == session &&
           tove_id->get_ref<const std::string&>() == agent;
}

// The cache's well-formed entries; anything else in the file is dropped, so a
// damaged cache heals on the next write.
Json load_cache(const std::filesystem::path& path) {
    Json entries = Json::object();
    std::optional<std::string> text;
    try {
        text = read_file(path);
    } catch (const std::system_error& error) {
        warn(fmt::format("ignoring the session cache: {}", error.what()));
        return entries;
    }
    if (!text) {
        return entries;
    }
    const Json cache = parse(*text);
    if (!cache.is_object()) {
        warn(fmt::format("ignoring a malformed session cache at {}", path.string()));
        return entries;
    }
    for (const auto& [session, agent] : cache.items()) {
        if (agent.is_string() && is_valid_name(agent.get_ref<const std::string&>())) {
            entries[session] = agent;
        }
    }
    return entries;
}

std::vector<std::string> scan(const std::filesystem::path& tovery, const std::string& session) {
    std::vector<std::string> matches;
    std::error_code ec;
    std::filesystem::directory_iterator it{tovery, ec};
    if (ec == std::errc::no_such_file_or_directory) {
        return matches;
    }
    for (; !ec && it != std::filesystem::directory_iterator{}; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_valid_name(name)) {
            continue;
        }
        // One unreadable perch must not hide the others.
        try {
            if (perch_holds_session(tovery, name, session)) {
                matches.push_back(name);
            }
        } catch (const std::system_error& error) {
            warn(fmt::format("skipping perch {}: {}", printable(name), error.what()));
        }
    }
    if (ec) {
        throw std::system_error(ec, "cannot list " + tovery.string());
    }
    return matches;
}

}  // namespace

std::optional<std::string> find_agent(const std::filesystem::path& tovery, const std::string& session) {
    const auto cache_path = tovery / cache_name;
    Json cache = load_cache(cache_path);
    if (const auto hit = cache.find(session); hit != cache.end()) {
        const auto& agent = hit->get_ref<const std::string&>();
        try {
            if (perch_holds_session(tovery, agent, session)) {
                return agent;
            }
        } catch (const std::system_error& error) {
            warn(fmt::format("not trusting the cached agent {}: {}", printable(agent), error.what()));
        }
    }

    auto matches = scan(tovery, session);
    if (matches.empty()) {
        return std::nullopt;
    }
    // Directory order is arbitrary; sorting keeps the answer stable from one
    // hook to the next.
    std::sort(matches.begin(), matches.end());
    if (matches.size() > 1) {
        warn(fmt::format("{} perches claim session {}; using {}", matches.size(), printable(session),
                         printable(matches.front())));
    }

    // Two hooks writing at once each rename a whole file, so the cache may lose
    // one of the two entries but is never torn; a lost entry costs one scan.
    cache[session] = matches.front();
    try {
        replace_file(cache_path, cache.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::system_error& error) {
        warn(fmt::format("cannot update the session cache: {}", error.what()));
    }
    return matches.front();
}

}  // namespace tove
