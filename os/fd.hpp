#pragma once
// Descriptors: one owning type, one EINTR retry, one write-all. Errors come
// back as errno values (or -1 with errno set, as the system call did), so that
// each caller words its own "cannot <action> <object>".

#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace os {

inline constexpr int stdin_fd = 0;
inline constexpr int stdout_fd = 1;
inline constexpr int stderr_fd = 2;

// Calls `call` again while it fails with EINTR, and returns its last result.
// Never for close: the descriptor is released by then, and a second close
// could hit one that another thread has just opened.
template <typename Call>
auto retry(Call call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// Owns one descriptor; closes it when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;
    // Closes now and returns 0 or the error close reported (some file systems
    // report a failed write only here); EINTR counts as closed.
    int close() noexcept;

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`: short writes and EINTR are retried, and a
// non-blocking `fd` that is full is waited on. Returns 0 or errno.
int write_all(int fd, std::string_view bytes) noexcept;

// read(2) with EINTR retried: bytes read, 0 at the end, -1 with errno set.
long read_some(int fd, char* buffer, std::size_t size) noexcept;

// write(2) with EINTR retried: bytes written, -1 with errno set.
long write_some(int fd, const char* bytes, std::size_t size) noexcept;

// One descriptor of a poll: asked for reading or writing, told whether it is
// ready (readable, writable, hung up or in error). A negative fd is skipped.
struct PollEntry {
    int fd = -1;
    bool read = false;
    bool write = false;
    bool ready = false;
};

// poll(2): how many entries are ready, 0 when `timeout_ms` passed (-1: no
// limit), -1 with errno set; EINTR is returned, so the caller can look at its
// deadlines again.
int poll(std::span<PollEntry> entries, int timeout_ms) noexcept;

// Whether `fd` names an open descriptor.
bool is_open(int fd) noexcept;

// Whether `fd` is a terminal.
bool is_terminal(int fd) noexcept;

}  // namespace os
