#pragma once
// Inside os/ only: what the Windows files share. Text is UTF-8 inside the suite
// and UTF-16 at every call into the system; errors come back as errno values,
// as on the other platforms, so that callers word them alike.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace os::win {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `path` as the file system takes it, absolute, with the \\?\ prefix that
// keeps Win32 from dropping a trailing dot or space and from taking NUL, CON or
// AUX.txt for a device (\\?\UNC\ for a share); a device path as it is.
std::wstring exact_path(const std::wstring& path);

// `path` as people write it: without what exact_path put before it.
std::wstring plain_path(const std::wstring& path);

// The errno value closest to a system error code.
int errno_of(DWORD error) noexcept;

// Sets errno from GetLastError() and returns it.
int last_errno() noexcept;

// Owns one handle; closes it when it goes.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) noexcept : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const noexcept { return h_; }
    bool valid() const noexcept { return h_ != nullptr; }
    HANDLE release() noexcept { return std::exchange(h_, nullptr); }
    void reset() noexcept {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// The system handle behind a descriptor of ours; nullptr when it has none.
HANDLE handle_of(int fd) noexcept;

// A descriptor (C runtime, binary mode) that owns `h`; -1 with errno set.
int adopt(HANDLE h, bool write) noexcept;

// The waitable object that says a descriptor is ready, for poll; nullptr for a
// descriptor that is always ready (a file).
HANDLE ready_event(int fd) noexcept;

// Remembers which way a pipe end made by make_pipe goes.
void note_pipe_end(int fd, bool write);

// Turns a pipe end into a pumped one: a thread of its own does the blocking
// reads or writes, and the descriptor never blocks (EAGAIN) and can be polled.
int pump(int fd) noexcept;

// Bytes a pumped write end holds that have not reached the pipe yet.
std::size_t pumped_backlog(int fd) noexcept;

// Registers a waitable object (a process) under a descriptor number of its own,
// readable once the object is signalled; -1 with errno set.
int watch_object(HANDLE h) noexcept;

}  // namespace os::win
