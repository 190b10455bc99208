#pragma once
// This process's environment, and how variable names compare.

#include <string>
#include <string_view>
#include <vector>

namespace os {

// This process's environment, "NAME=value" each, in UTF-8.
std::vector<std::string> environment();

// Whether two variable names name the same variable: byte for byte on Unix,
// case ignored on Windows.
bool same_variable(std::string_view a, std::string_view b);

}  // namespace os
