// Descriptors on Windows. Files and the standard streams are the C runtime's
// descriptors, always in binary mode, so no CRLF and no Ctrl-Z ever reach a
// case or a report. A pipe end the driver polls is pumped: a thread of its own
// makes the blocking ReadFile or WriteFile calls, and the descriptor reads
// and writes what the thread has buffered, never blocking, with an event that
// poll waits on together with the others (WaitForMultipleObjects).
#include "os/fd.hpp"

#include "os/files.hpp"
#include "os/windows.hpp"

#include <array>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <io.h>

namespace os {
namespace win {

namespace {

// One pumped pipe end, or a watched object. Shared by the descriptor table and
// the pump thread, so that a pump still blocked in the system when its
// descriptor is closed ends on its own once the other side goes.
struct Channel {
    enum class Kind { reader, writer, object };
    Kind kind = Kind::reader;
    HANDLE handle = nullptr;  // the pipe (owned) or the object (owned)
    Handle ready{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::mutex mutex;
    std::condition_variable changed;
    std::string buffer;         // read and not taken yet, or taken and not written yet
    bool at_end = false;        // reader: the pipe ended; writer: the pipe broke
    int error = 0;              // a failed read or write
    bool closing = false;       // the descriptor is gone
    std::size_t in_flight = 0;  // writer: bytes inside a WriteFile call

    ~Channel() {
        if (handle != nullptr) ::CloseHandle(handle);
    }
};

constexpr std::size_t pumped_bytes = std::size_t{64} * 1024;

struct Table {
    std::mutex mutex;
    std::map<int, std::shared_ptr<Channel>> channels;
    std::map<int, bool> pipe_ends;  // the ends make_pipe made, true for a write end
};

Table& table() {
    static Table instance;
    return instance;
}

std::shared_ptr<Channel> channel_of(int fd) {
    const std::lock_guard lock(table().mutex);
    const auto it = table().channels.find(fd);
    return it == table().channels.end() ? nullptr : it->second;
}

void read_pump(const std::shared_ptr<Channel>& channel) {
    std::string chunk(pumped_bytes, '\0');
    for (;;) {
        {
            std::unique_lock lock(channel->mutex);
            channel->changed.wait(lock, [&] { return channel->closing || channel->buffer.size() < pumped_bytes; });
            if (channel->closing) return;
        }
        DWORD got = 0;
        const BOOL ok = ::ReadFile(channel->handle, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr);
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        const std::lock_guard lock(channel->mutex);
        if (ok) {
            if (got == 0) continue;  // a zero-byte write at the other end: nothing to read
            channel->buffer.append(chunk.data(), got);
        } else if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA) {
            channel->at_end = true;
        } else if (error == ERROR_OPERATION_ABORTED && channel->closing) {
            return;
        } else {
            channel->error = errno_of(error);
        }
        ::SetEvent(channel->ready.get());
        if (channel->at_end || channel->error != 0) return;
    }
}

// Writes what the descriptor took, in order; once the descriptor is closed
// and everything is written, the pipe is closed, which is the reader's end of
// input.
void write_pump(const std::shared_ptr<Channel>& channel) {
    for (;;) {
        std::string chunk;
        {
            std::unique_lock lock(channel->mutex);
            channel->changed.wait(lock, [&] { return channel->closing || !channel->buffer.empty(); });
            if (channel->buffer.empty()) break;  // closing, all written
            chunk = channel->buffer.substr(0, pumped_bytes);
            channel->in_flight = chunk.size();
        }
        DWORD wrote = 0;
        const BOOL ok = ::WriteFile(channel->handle, chunk.data(), static_cast<DWORD>(chunk.size()), &wrote, nullptr);
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        const std::lock_guard lock(channel->mutex);
        channel->in_flight = 0;
        if (ok) {
            channel->buffer.erase(0, wrote);
        } else {
            if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED)
                channel->at_end = true;
            else
                channel->error = errno_of(error);
        }
        ::SetEvent(channel->ready.get());
        if (!ok) break;
    }
    const std::lock_guard lock(channel->mutex);
    ::CloseHandle(channel->handle);
    channel->handle = nullptr;
}

int reserve_number() noexcept {
    // A descriptor number nobody else can be given while the channel lives:
    // the C runtime's own, on the null device.
    return ::_wopen(L"NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// The standard streams carry bytes: no CRLF, no Ctrl-Z.
const bool binary_streams = [] {
    for (const int fd : {stdin_fd, stdout_fd, stderr_fd}) (void)::_setmode(fd, _O_BINARY);
    return true;
}();

}  // namespace

HANDLE handle_of(int fd) noexcept {
    if (fd < 0) return nullptr;
    if (const auto channel = channel_of(fd)) return channel->handle;
    const intptr_t h = ::_get_osfhandle(fd);
    return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);  // NOLINT(performance-no-int-to-ptr)
}

int adopt(HANDLE h, bool write) noexcept {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), (write ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

HANDLE ready_event(int fd) noexcept {
    const auto channel = channel_of(fd);
    if (!channel) return nullptr;
    return channel->kind == Channel::Kind::object ? channel->handle : channel->ready.get();
}

int pump(int fd) noexcept {
    if (channel_of(fd)) return 0;
    const HANDLE original = handle_of(fd);
    if (original == nullptr) return EBADF;
    bool write = false;
    {
        const std::lock_guard lock(table().mutex);
        const auto it = table().pipe_ends.find(fd);
        if (it == table().pipe_ends.end()) return 0;  // not a pipe of ours: it stays as it is
        write = it->second;
    }
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), &own, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return last_errno();
    try {
        auto channel = std::make_shared<Channel>();
        channel->kind = write ? Channel::Kind::writer : Channel::Kind::reader;
        channel->handle = own;
        if (write) ::SetEvent(channel->ready.get());
        std::thread thread(write ? write_pump : read_pump, channel);
        thread.detach();
        // The number stays the caller's; the runtime's copy of the handle is
        // closed, and the number now names the channel (closed through it).
        const int placeholder = reserve_number();
        if (placeholder < 0 || ::_dup2(placeholder, fd) != 0) {
            if (placeholder >= 0) ::_close(placeholder);
            {
                const std::lock_guard lock(channel->mutex);
                channel->closing = true;
            }
            channel->changed.notify_all();
            return EMFILE;
        }
        ::_close(placeholder);
        const std::lock_guard lock(table().mutex);
        table().channels[fd] = std::move(channel);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

std::size_t pumped_backlog(int fd) noexcept {
    const auto channel = channel_of(fd);
    if (!channel) return 0;
    const std::lock_guard lock(channel->mutex);
    return channel->buffer.size();
}

void note_pipe_end(int fd, bool write) {
    const std::lock_guard lock(table().mutex);
    table().pipe_ends[fd] = write;
}

int watch_object(HANDLE h) noexcept {
    try {
        auto channel = std::make_shared<Channel>();
        channel->kind = Channel::Kind::object;
        channel->handle = h;
        const int fd = reserve_number();
        if (fd < 0) {
            channel->handle = nullptr;
            errno = EMFILE;
            return -1;
        }
        const std::lock_guard lock(table().mutex);
        table().channels[fd] = std::move(channel);
        return fd;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace win

namespace {

// Takes a channel off the table: its pump is told, and ends on its own (a
// writer after writing what it holds).
int close_fd(int fd) noexcept {
    std::shared_ptr<win::Channel> channel;
    {
        const std::lock_guard lock(win::table().mutex);
        const auto it = win::table().channels.find(fd);
        if (it != win::table().channels.end()) {
            channel = std::move(it->second);
            win::table().channels.erase(it);
        }
        win::table().pipe_ends.erase(fd);
    }
    if (channel) {
        {
            const std::lock_guard lock(channel->mutex);
            channel->closing = true;
        }
        // A reader blocked in ReadFile ends when the writers of its pipe have
        // gone (the run ends the child's whole job); a writer ends once it has
        // written what it holds, or the pipe broke.
        channel->changed.notify_all();
    }
    return ::_close(fd) == 0 ? 0 : errno;
}

}  // namespace

void Fd::reset() noexcept {
    if (fd_ >= 0) (void)close_fd(fd_);
    fd_ = -1;
}

int Fd::close() noexcept {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    return close_fd(fd);
}

long read_some(int fd, char* buffer, std::size_t size) noexcept {
    if (const auto channel = win::channel_of(fd)) {
        std::unique_lock lock(channel->mutex);
        if (channel->kind != win::Channel::Kind::reader) {
            errno = EBADF;
            return -1;
        }
        if (!channel->buffer.empty()) {
            const std::size_t n = std::min(size, channel->buffer.size());
            channel->buffer.copy(buffer, n);
            channel->buffer.erase(0, n);
            if (channel->buffer.empty() && !channel->at_end && channel->error == 0) ::ResetEvent(channel->ready.get());
            lock.unlock();
            channel->changed.notify_all();
            return static_cast<long>(n);
        }
        if (channel->at_end) return 0;
        errno = channel->error != 0 ? channel->error : EAGAIN;
        return -1;
    }
    const auto n = ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
    if (n < 0 && errno == EPIPE) return 0;  // the other end of a pipe has gone: its end
    return n;
}

long write_some(int fd, const char* bytes, std::size_t size) noexcept {
    if (const auto channel = win::channel_of(fd)) {
        std::unique_lock lock(channel->mutex);
        if (channel->kind != win::Channel::Kind::writer) {
            errno = EBADF;
            return -1;
        }
        if (channel->at_end || channel->error != 0) {
            errno = channel->at_end ? EPIPE : channel->error;
            return -1;
        }
        const std::size_t room =
            channel->buffer.size() < win::pumped_bytes ? win::pumped_bytes - channel->buffer.size() : 0;
        if (room == 0) {
            ::ResetEvent(channel->ready.get());
            errno = EAGAIN;
            return -1;
        }
        const std::size_t n = std::min(room, size);
        channel->buffer.append(bytes, n);
        if (channel->buffer.size() >= win::pumped_bytes) ::ResetEvent(channel->ready.get());
        lock.unlock();
        channel->changed.notify_all();
        return static_cast<long>(n);
    }
    return ::_write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

int write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const long written = write_some(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno != EAGAIN) return errno;
            if (const HANDLE ready = win::ready_event(fd)) ::WaitForSingleObject(ready, INFINITE);
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int poll(std::span<PollEntry> entries, int timeout_ms) noexcept {
    constexpr std::size_t most = 8;
    if (entries.size() > most) {
        errno = EINVAL;
        return -1;
    }
    std::array<HANDLE, most> handles{};
    DWORD count = 0;
    int always = 0;
    for (auto& entry : entries) {
        entry.ready = false;
        if (entry.fd < 0) continue;
        if (const HANDLE ready = win::ready_event(entry.fd)) {
            handles[count++] = ready;
        } else {
            entry.ready = true;  // a file: reads and writes never wait long
            ++always;
        }
    }
    if (always == 0 && count > 0) {
        const DWORD wait = ::WaitForMultipleObjects(count, handles.data(), FALSE,
                                                    timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        if (wait == WAIT_FAILED) {
            win::last_errno();
            return -1;
        }
    } else if (always == 0) {
        ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    }
    int ready = always;
    for (auto& entry : entries) {
        if (entry.fd < 0 || entry.ready) continue;
        const HANDLE event = win::ready_event(entry.fd);
        entry.ready = event != nullptr && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        if (entry.ready) ++ready;
    }
    return ready;
}

bool is_open(int fd) noexcept { return win::handle_of(fd) != nullptr; }

bool is_terminal(int fd) noexcept { return ::_isatty(fd) != 0; }

int process_id() noexcept { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace os
