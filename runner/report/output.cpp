#include "runner/report/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace runner::report {
namespace {

// Whoever started us may have handed over a non-blocking descriptor (the flag
// belongs to the open file, which a terminal or pipe shares with the caller).
// Waiting until it takes more keeps the report whole.
void wait_writable(int fd, const std::string& what) {
    pollfd target{fd, POLLOUT, 0};
    while (::poll(&target, 1, -1) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot write " + what);
    }
}

}  // namespace

void write_all(int fd, std::string_view text, const std::string& what) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(fd, what);
                continue;
            }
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
