#include "commands.hpp"

#include "files.hpp"
#include "names.hpp"
#include "spool.hpp"

#include <fmt/core.h>

#include <exception>

#include <unistd.h>

namespace tove {

int deliver(std::string_view agent, std::string_view sender) {
    try {
        // Every refusal comes before anything is opened or created.
        if (!is_valid_name(agent)) {
            warn(fmt::format("deliver: invalid agent name {}", printable(agent)));
            return 1;
        }
        if (!is_valid_sender(sender)) {
            warn(fmt::format("deliver: invalid sender name {}", printable(sender)));
            return 1;
        }
        const auto perch = data_home() / "tovery" / std::string{agent};
        if (!directory_exists(perch)) {
            warn(fmt::format("deliver: no agent {} (no perch at {})", printable(agent), perch.string()));
            return 1;
        }
        const std::string body = read_all(STDIN_FILENO, "standard input");
        {
            Spool spool{perch / "spool.db", Spool::Open::create};
            spool.append(sender, body, now_seconds());
        }
        // Raised only after the commit, so whoever sees it finds the message.
        // The message is queued either way: a sender told otherwise would send
        // it again.
        try {
            touch(perch / ".has-messages");
        } catch (const std::exception& error) {
            warn(fmt::format("deliver: the message is queued, but {}", error.what()));
        }
        return 0;
    } catch (const std::exception& error) {
        warn(fmt::format("deliver: {}", error.what()));
        return 1;
    }
}

}  // namespace tove
