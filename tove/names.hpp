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
// On Windows also what cannot be a path component there (windows_refuses).
bool is_valid_name(std::string_view name) noexcept;

// True when `sender` can be shown as one plain line: non-empty, valid UTF-8,
// and free of C0 and C1 controls, DEL and the Unicode line and paragraph
// separators (any of which would let a sender end its line or start an escape
// sequence and pose as more than a name). On Windows also what cannot be a
// path component there, as for agents (a message may one day name its sender
// in a file name, and a name must mean the same on every platform it is used).
bool is_valid_sender(std::string_view sender) noexcept;

// True for what Windows cannot take as a path component: a character it
// reserves (< > : " | ? *), a trailing dot or space (which it strips, so two
// names would meet in one file), or a device name (CON, PRN, AUX, NUL, COM1
// to COM9, LPT1 to LPT9, in any case, with or without an extension or
// trailing spaces), which opens the device wherever it stands in a path.
bool windows_refuses(std::string_view name) noexcept;

// `text` in double quotes, every byte of a control character, line separator
// or ill-formed UTF-8 shown as \xNN, for messages about names that may be
// anything: what reaches a terminal through stderr is then plain text.
std::string printable(std::string_view text);

}  // namespace tove
