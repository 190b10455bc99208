#pragma once
// Agent names become path components under the data home, so every name that
// reaches a path (from the command line, info.json or the session cache) passes
// through here first.

#include <string>
#include <string_view>

namespace tove {

// True when `name` is usable as exactly one path component inside tovery/:
// non-empty, not "." or "..", no '/', no '\\', no NUL or other control character.
bool is_valid_name(std::string_view name) noexcept;

// `text` in double quotes with control characters shown as \xNN, for messages
// about names that may be anything.
std::string printable(std::string_view text);

}  // namespace tove
