#pragma once
// Agent names become path components under the data home, so every name that
// reaches a path (from the command line, info.json or the session cache) passes
// through here first. Sender names are shown to an agent as who spoke.

#include <string>
#include <string_view>

namespace tove {

// True when `name` is usable as exactly one path component inside tovery/ and
// can be shown as one plain line, as a sender's name can: not "." or "..", no
// '/' or '\\', and what is_valid_sender asks besides.
bool is_valid_name(std::string_view name) noexcept;

// True when `sender` can be shown as one plain line: non-empty, valid UTF-8,
// and free of C0 and C1 controls, DEL and the Unicode line and paragraph
// separators (any of which would let a sender end its line or start an escape
// sequence and pose as more than a name).
bool is_valid_sender(std::string_view sender) noexcept;

// `text` in double quotes, every byte of a control character, line separator
// or ill-formed UTF-8 shown as \xNN, for messages about names that may be
// anything: what reaches a terminal through stderr is then plain text.
std::string printable(std::string_view text);

}  // namespace tove
