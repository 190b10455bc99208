#pragma once
// Lossy UTF-8 decoding: well-formed sequences pass unchanged, each maximal
// ill-formed subpart becomes one U+FFFD (EF BF BD).

#include <string>
#include <string_view>

namespace driver {

std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace driver
