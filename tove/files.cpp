// The part of files.hpp that is the same on every platform, built on the
// platform's own calls (read_some, write_all, path_variable).
#include "files.hpp"

#include "files_platform.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tove {

std::filesystem::path data_home() {
    // An empty VESK_HOME counts as unset. A set one is used as it stands, while HOME gets .vesk
    // appended.
    if (auto vesk = path_variable("VESK_HOME"); !vesk.empty()) {
        return vesk;
    }
    if (auto home = path_variable("HOME"); !home.empty()) {
        return home / ".vesk";
    }
    throw std::runtime_error("cannot find the data home: neither VESK_HOME nor HOME is set");
}

std::int64_t now_seconds() noexcept { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string read_at_most(int fd, std::size_t max_bytes, std::string_view what) {
    std::string out;
    char buffer[65536];
    while (out.size() < max_bytes) {
        // Asking for no more than what is still allowed keeps the result within the cap: with
        // 70000, a full first read of 65536 leaves 4464 for the next. A short read just goes round
        // again.
        const long n = read_some(fd, buffer, std::min(sizeof buffer, max_bytes - out.size()));
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else {
            // Saved first, because building the message allocates and could change errno.
            const int error = errno;
            throw std::system_error(error, std::generic_category(), std::string{"cannot read "}.append(what));
        }
    }
    return out;
}

std::string too_large(std::size_t max_bytes) { return fmt::format("larger than {} bytes", max_bytes); }

// The source is left with -1, which its destructor skips, so the descriptor is closed once, by the
// new owner.
Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

void warn(std::string_view message) noexcept {
    try {
        std::string line = "tove: ";
        line.append(message).append("\n");
        write_all(2, line, "standard error");  // descriptor 2 on every platform
    } catch (...) {
        // Nowhere left to report to.
    }
}

}  // namespace tove
