#include "names.hpp"

#include <fmt/core.h>

namespace tove {
namespace {

bool is_control(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

bool is_valid_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        // A backslash is a separator elsewhere; a perch copied there must not
        // turn into a nested path.
        if (c == '/' || c == '\\' || is_control(c)) {
            return false;
        }
    }
    return true;
}

std::string printable(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (is_control(c)) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace tove
