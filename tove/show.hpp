#pragma once
// How messages are shown to the agent: one JSON line for the hook host, whose
// additionalContext holds them as markup, and how much of that one check may
// hold.

#include "spool.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tove {

// The most one check shows: the bytes of additionalContext as they stand in
// the JSON line (escaped, without its quotes). The host puts that text into
// the agent's context whole, and 1 MiB is about 250,000 tokens of text, more
// than the whole context window of most agents: a check that held more would
// be cut or refused by the host, or crowd out the session itself. Within it,
// a check costs tove a few MiB and milliseconds whatever waits in the spool.
inline constexpr std::size_t check_budget_bytes = std::size_t{1} << 20;

// What a check has for the messages themselves: the budget less the
// <tove_messages> wrapper.
std::size_t message_room();

// The bytes `message` takes of a check's budget. Never fewer than its sender
// and body hold: escaping only ever adds.
std::size_t shown_size(const Message& message);

// The JSON line for `messages`, naming the host's event when it gave one.
std::string render(const std::vector<Message>& messages, const std::optional<std::string>& event_name);

}  // namespace tove
