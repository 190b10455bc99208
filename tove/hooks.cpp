#include "commands.hpp"

#include "event.hpp"
#include "files.hpp"
#include "names.hpp"
#include "session.hpp"
#include "show.hpp"
#include "spool.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

namespace tove {
namespace {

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

// The perch of the agent bound to `session`, held open: what the hook does
// there stays there even if a link takes the perch's name meanwhile. A perch
// that is a link throws.
std::optional<Dir> perch_of(const std::string& session) {
    const auto tovery = data_home() / "tovery";
    const auto agent = find_agent(tovery, session);
    if (!agent) {
        warn(fmt::format("no agent is bound to session {}", printable(session)));
        return std::nullopt;
    }
    auto perch = Dir::open(tovery / *agent);
    if (!perch) {
        warn(fmt::format("the perch of agent {} is gone", printable(*agent)));
    }
    return perch;
}

// The sentinels are advisory: failing to clear or raise one must not keep the
// agent from its messages.
void clear_sentinel(const Dir& perch, std::string_view name) noexcept {
    try {
        remove_file(perch, name);
    } catch (const std::exception& error) {
        warn(error.what());
    }
}

void raise_sentinel(const Dir& perch, std::string_view name) noexcept {
    try {
        touch(perch, name);
    } catch (const std::exception& error) {
        warn(error.what());
    }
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
        clear_sentinel(*perch, ".idle-ready");
        // Cleared before draining: a deliver that lands after this point raises
        // it again, so it is never lost between our read and our removal.
        clear_sentinel(*perch, ".has-messages");

        bool more_waiting = false;
        try {
            if (!regular_file_exists(*perch, "spool.db")) {
                return;
            }
            Spool spool{*perch, Spool::Open::existing};
            more_waiting = spool.drain(now_seconds(), Budget{message_room(), shown_size},
                                       [&](const std::vector<Message>& messages) {
                                           write_all(STDOUT_FILENO, render(messages, event.name), "standard output");
                                       });
        } catch (...) {
            // Whatever was waiting still waits: keep announcing it.
            raise_sentinel(*perch, ".has-messages");
            throw;
        }
        // What did not fit this check waits for the next one.
        if (more_waiting) {
            raise_sentinel(*perch, ".has-messages");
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
            touch(*perch, ".idle-ready");
        }
    });
}

}  // namespace tove
