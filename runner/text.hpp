#pragma once
// Text helpers for case bodies.

#include <string_view>

namespace runner {

// `utf8` without the leading and trailing characters that Unicode gives the
// White_Space property; white space inside is kept. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace runner
