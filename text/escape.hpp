#pragma once
// Showing text a program printed on a terminal without letting it drive the
// terminal.

#include <string>
#include <string_view>

namespace text {

// `text` with every control character other than line feed and tab shown as
// visible text, so that printing it cannot move the cursor, clear the screen
// or overwrite a line: carriage return as \r, the rest of C0 and DEL as \xNN,
// the C1 characters U+0080 to U+009F as \u{NN}, and a byte 0x80 to 0x9F that
// is not part of well-formed UTF-8 (which a terminal reading 8-bit controls
// would obey) as \xNN. Everything else, ill-formed bytes included, is kept.
// A value shown inside one line (a name, an id) has its line feeds and tabs
// escaped as well, as \n and \t, so that it cannot break or stretch the line.
enum class Breaks { kept, escaped };
std::string escape_controls(std::string_view text, Breaks breaks = Breaks::kept);

}  // namespace text
