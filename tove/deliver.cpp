#include "commands.hpp"

#include "files.hpp"
#include "names.hpp"
#include "show.hpp"
#include "spool.hpp"

#include <fmt/core.h>

#include <algorithm>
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
        // A link at the perch's name throws: it is no perch of this data home.
        const auto perch_path = data_home() / "tovery" / std::string{agent};
        const auto perch = Dir::open(perch_path);
        if (!perch) {
            warn(fmt::format("deliver: no agent {} (no perch at {})", printable(agent), perch_path.string()));
            return 1;
        }
        // A message that one check could not show whole is refused: every
        // message deliver accepts reaches the agent whole, in one check.
        // Escaping only adds bytes, so reading stops once sender and body
        // could not fit even unescaped.
        const std::size_t room = message_room();
        const std::string body = read_at_most(STDIN_FILENO, room - std::min(room, sender.size()) + 1, "standard input");
        if (sender.size() + body.size() > room) {
            warn(
                fmt::format("deliver: the message is too large: a check shows at most {} bytes of messages, "
                            "and this one is longer; nothing was queued",
                            room));
            return 1;
        }
        if (const std::size_t shown = shown_size(Message{0, std::string{sender}, body}); shown > room) {
            warn(
                fmt::format("deliver: the message is too large: shown to the agent it takes {} bytes (markup and "
                            "control characters count escaped), and a check shows at most {} bytes of messages; "
                            "nothing was queued",
                            shown, room));
            return 1;
        }
        {
            Spool spool{*perch, Spool::Open::create};
            spool.append(sender, body, now_seconds());
        }
        // Raised only after the commit, so whoever sees it finds the message.
        // The message is queued either way: a sender told otherwise would send
        // it again.
        try {
            touch(*perch, ".has-messages");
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
