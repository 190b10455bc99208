#include "session.hpp"

#include "files.hpp"
#include "names.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <vector>

namespace tove {
namespace {

// Members in a std::map: finding one key is a tree search, not a walk over
// every member as in an insertion-ordered object.
using Json = nlohmann::json;
using Bindings = std::map<std::string, std::string>;  // session id -> agent

constexpr const char* cache_name = ".session-cache";

// An info.json is a few hundred bytes; anything near this is not one.
constexpr std::size_t info_max_bytes = std::size_t{64} * 1024;

// The cache holds at most this many entries and this many bytes, so reading
// it costs little next to starting the process. A larger file, or one with
// more entries, was not written by tove: it is skipped with a warning (a
// larger file is never parsed) and rewritten.
constexpr std::size_t cache_max_entries = 1024;
constexpr std::size_t cache_max_bytes = std::size_t{64} * 1024;

Json parse(const std::string& text) { return Json::parse(text, nullptr, /*allow_exceptions=*/false); }

// The session `agent`'s perch claims: the session_id of its info.json, when
// that file also names the agent itself (a perch copied under another name
// would otherwise answer for an agent it is not). Throws when the perch is a
// link or info.json cannot be read (a pipe, a link, too large...).
std::optional<std::string> claimed_session(const std::filesystem::path& tovery, const std::string& agent) {
    const auto perch = Dir::open(tovery / agent);
    if (!perch) {
        return std::nullopt;
    }
    const auto text = read_file(*perch, "info.json", info_max_bytes);
    if (!text) {
        return std::nullopt;
    }
    const Json info = parse(*text);
    if (!info.is_object()) {
        return std::nullopt;
    }
    const auto session_id = info.find("session_id");
    const auto tove_id = info.find("tove_id");
    if (session_id == info.end() || tove_id == info.end() || !session_id->is_string() || !tove_id->is_string() ||
        tove_id->get_ref<const std::string&>() != agent) {
        return std::nullopt;
    }
    return session_id->get<std::string>();
}

// The cache's well-formed entries; anything else in the file is dropped, so a
// damaged cache heals on the next write.
Bindings load_cache(const std::filesystem::path& path) {
    Bindings entries;
    std::optional<std::string> text;
    try {
        text = read_file(path, cache_max_bytes);
    } catch (const std::exception& error) {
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
    if (cache.size() > cache_max_entries) {
        warn(fmt::format("ignoring the session cache at {}: more than {} entries", path.string(), cache_max_entries));
        return entries;
    }
    for (const auto& [session, agent] : cache.items()) {
        if (agent.is_string() && is_valid_name(agent.get_ref<const std::string&>())) {
            entries.emplace(session, agent.get<std::string>());
        }
    }
    return entries;
}

// Every binding the perches under `tovery` claim, the lowest agent name for a
// session claimed more than once, and every agent that claims `session`.
struct Scan {
    Bindings bindings;
    std::vector<std::string> matches;
};

Scan scan(const std::filesystem::path& tovery, const std::string& session) {
    Scan out;
    std::error_code ec;
    std::filesystem::directory_iterator it{tovery, ec};
    if (ec == std::errc::no_such_file_or_directory) {
        return out;
    }
    for (; !ec && it != std::filesystem::directory_iterator{}; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_valid_name(name)) {
            continue;
        }
        // One bad perch (unreadable, a pipe, a link, anything that throws)
        // costs a warning, never the others.
        try {
            const auto claimed = claimed_session(tovery, name);
            if (!claimed) {
                continue;
            }
            if (*claimed == session) {
                out.matches.push_back(name);
            }
            const auto [known, added] = out.bindings.try_emplace(*claimed, name);
            if (!added && name < known->second) {
                known->second = name;
            }
        } catch (const std::exception& error) {
            warn(fmt::format("skipping perch {}: {}", printable(name), error.what()));
        }
    }
    if (ec) {
        throw std::system_error(ec, "cannot list " + tovery.string());
    }
    return out;
}

// The cache as it is written: what the perches claim now, so an entry whose
// perch has moved on to another session (or is gone) is dropped; `session`
// first when there are more bindings than the cache holds.
std::string cache_text(const Bindings& bindings, const std::string& session) {
    Json cache = Json::object();
    std::size_t bytes = 2;  // the braces
    const auto add = [&](const std::string& id, const std::string& agent) {
        // Quoted and escaped as dump writes them, plus ':' and ','.
        const std::size_t entry = Json(id).dump(-1, ' ', false, Json::error_handler_t::replace).size() +
                                  Json(agent).dump(-1, ' ', false, Json::error_handler_t::replace).size() + 2;
        if (cache.size() < cache_max_entries && bytes + entry <= cache_max_bytes && !cache.contains(id)) {
            cache[id] = agent;
            bytes += entry;
        }
    };
    if (const auto own = bindings.find(session); own != bindings.end()) {
        add(own->first, own->second);
    }
    for (const auto& [id, agent] : bindings) {
        add(id, agent);
    }
    return cache.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> find_agent(const std::filesystem::path& tovery, const std::string& session) {
    const auto cache_path = tovery / cache_name;
    const Bindings cache = load_cache(cache_path);
    if (const auto hit = cache.find(session); hit != cache.end()) {
        const auto& agent = hit->second;
        try {
            if (claimed_session(tovery, agent) == session) {
                return agent;
            }
        } catch (const std::exception& error) {
            warn(fmt::format("not trusting the cached agent {}: {}", printable(agent), error.what()));
        }
    }

    auto found = scan(tovery, session);
    auto& matches = found.matches;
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
    try {
        replace_file(cache_path, cache_text(found.bindings, session));
    } catch (const std::exception& error) {
        warn(fmt::format("cannot update the session cache: {}", error.what()));
    }
    return matches.front();
}

}  // namespace tove
