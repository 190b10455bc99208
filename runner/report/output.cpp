#include "runner/report/output.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace runner::report {

void write_all(int fd, std::string_view text, const std::string& what) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write " + what);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void FdOutput::add(int fd, std::string what) { targets_.push_back(Target{fd, std::move(what)}); }

void FdOutput::write(std::string_view text) {
    for (const Target& target : targets_) write_all(target.fd, text, target.what);
}

}  // namespace runner::report
