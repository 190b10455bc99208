#include "commands.hpp"

#include "event.hpp"
#include "files.hpp"
#include "names.hpp"
#include "session.hpp"
#include "spool.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

namespace tove {
namespace {

using Json = nlohmann::ordered_json;

struct HookEvent {
    std::optional<std::string> session_id;
    std::optional<std::string> name;  // hook_event_name, when the host gave one
};

HookEvent read_event() {
    EventFields fields;
    try {
        fields = read_event_fields(STDIN_FILENO);
    } catch (const std::system_error& error) {
        warn(fmt::format("{}; using TOVE_SESSION_ID", error.what()));
        return {};
    }
    if (fields.blank) {
        return {};
    }
    if (!fields.is_object) {
        warn("ignoring a hook event that is not a JSON object; using TOVE_SESSION_ID");
        return {};
    }
    HookEvent out;
    out.name = std::move(fields.hook_event_name);
    if (fields.session_id) {
        if (!fields.session_id->empty()) {
            out.session_id = std::move(fields.session_id);
        }
    } else if (fields.session_not_a_string) {
        warn("ignoring a session_id that is not a string; using TOVE_SESSION_ID");
    }
    return out;
}

std::optional<std::string> session_of(const HookEvent& event) {
    if (event.session_id) {
        return event.session_id;
    }
    const char* fallback = std::getenv("TOVE_SESSION_ID");
    if (fallback != nullptr && *fallback != '\0') {
        return std::string{fallback};
    }
    warn("no session id: the hook event has none and TOVE_SESSION_ID is not set");
    return std::nullopt;
}

std::optional<std::filesystem::path> perch_of(const std::string& session) {
    const auto tovery = data_home() / "tovery";
    const auto agent = find_agent(tovery, session);
    if (!agent) {
        warn(fmt::format("no agent is bound to session {}", printable(session)));
        return std::nullopt;
    }
    return tovery / *agent;
}

// The sentinels are advisory: failing to clear one must not keep the agent
// from its messages.
void clear_sentinel(const std::filesystem::path& path) noexcept {
    try {
        remove_file(path);
    } catch (const std::exception& error) {
        warn(error.what());
    }
}

// Messages are shown to the agent as markup; escaping keeps a body or sender
// from closing its element or the wrapper and speaking as something else.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escape_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"') {
            out += "&quot;";
        } else {
            out += escape_text(std::string_view{&c, 1});
        }
    }
    return out;
}

std::string render(const std::vector<Message>& messages, const std::optional<std::string>& event_name) {
    std::string context = "<tove_messages>\n";
    for (const auto& message : messages) {
        context += fmt::format("<message from=\"{}\">{}</message>\n", escape_attribute(message.from),
                               escape_text(message.body));
    }
    context += "</tove_messages>";

    Json specific = Json::object();
    if (event_name) {
        specific["hookEventName"] = *event_name;
    }
    specific["additionalContext"] = std::move(context);
    Json output = Json::object();
    output["hookSpecificOutput"] = std::move(specific);
    // Bodies are stored as given; bytes that are not UTF-8 reach the host as
    // U+FFFD rather than as invalid JSON.
    return output.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

template <typename Body>
int run_hook(std::string_view command, Body&& body) noexcept {
    // The host runs us at each of its hooks and takes a failure as its own:
    // whatever goes wrong is ours to explain on standard error, not to exit with.
    try {
        body();
    } catch (const std::exception& error) {
        warn(fmt::format("{}: {}", command, error.what()));
    } catch (...) {
        warn(fmt::format("{}: unknown error", command));
    }
    return 0;
}

}  // namespace

int hook_check() {
    return run_hook("hook-check", [] {
        const HookEvent event = read_event();
        const auto session = session_of(event);
        if (!session) {
            return;
        }
        const auto perch = perch_of(*session);
        if (!perch) {
            return;
        }
        // The agent is at work again.
        clear_sentinel(*perch / ".idle-ready");
        // Cleared before draining: a deliver that lands after this point raises
        // it again, so it is never lost between our read and our removal.
        clear_sentinel(*perch / ".has-messages");

        const auto spool_path = *perch / "spool.db";
        try {
            if (!regular_file_exists(spool_path)) {
                return;
            }
            Spool spool{spool_path, Spool::Open::existing};
            spool.drain(now_seconds(), [&](const std::vector<Message>& messages) {
                write_all(STDOUT_FILENO, render(messages, event.name), "standard output");
            });
        } catch (...) {
            // Whatever was waiting still waits: keep announcing it.
            try {
                touch(*perch / ".has-messages");
            } catch (const std::exception& error) {
                warn(error.what());
            }
            throw;
        }
    });
}

int hook_idle() {
    return run_hook("hook-idle", [] {
        const HookEvent event = read_event();
        const auto session = session_of(event);
        if (!session) {
            return;
        }
        if (const auto perch = perch_of(*session)) {
            touch(*perch / ".idle-ready");
        }
    });
}

}  // namespace tove
