#pragma once
// White space as Unicode defines it (the White_Space property), for checking
// text a program printed.

#include <string_view>

namespace text {

// `utf8` without its leading and trailing White_Space characters; white space
// inside is kept. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace text
