#pragma once
// The machine the run is on, as reports that name it (JUnit's hostname) say it.

#include <string>

namespace os {

// This machine's name, or "localhost" when the system will not tell it.
std::string host_name();

}  // namespace os
