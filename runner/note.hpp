#pragma once
// Notes: what a case wants its reader to know whether it passes or fails (a
// tove run that took long, say). A note never changes the case's outcome.

#include <string_view>

namespace runner {

// Adds a one-line note to the report of the case running on the calling
// thread. Outside a case it does nothing.
void note(std::string_view text);

}  // namespace runner
