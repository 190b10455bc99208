// Descriptors on Linux and POSIX: the system's own, closed, read, written and
// polled as they are.
#include "os/fd.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace os {

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Fd::close() noexcept {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

int write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            // Whoever started us may have handed over a non-blocking descriptor
            // (the flag belongs to the open file, which a terminal or pipe shares
            // with the caller): wait until it takes more.
            pollfd target{fd, POLLOUT, 0};
            if (retry([&] { return ::poll(&target, 1, -1); }) < 0) return errno;
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

long read_some(int fd, char* buffer, std::size_t size) noexcept {
    return retry([&] { return ::read(fd, buffer, size); });
}

long write_some(int fd, const char* bytes, std::size_t size) noexcept {
    return retry([&] { return ::write(fd, bytes, size); });
}

int poll(std::span<PollEntry> entries, int timeout_ms) noexcept {
    constexpr std::size_t most = 8;
    if (entries.size() > most) {
        errno = EINVAL;
        return -1;
    }
    std::array<pollfd, most> fds{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto events = static_cast<short>((entries[i].read ? POLLIN : 0) | (entries[i].write ? POLLOUT : 0));
        fds[i] = pollfd{entries[i].fd, events, 0};
    }
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(entries.size()), timeout_ms);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = ready > 0 && fds[i].revents != 0;
    return ready;
}

bool is_open(int fd) noexcept { return ::fcntl(fd, F_GETFD) != -1; }

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

}  // namespace os
