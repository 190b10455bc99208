// Files by path on Windows: CreateFileW with every sharing mode (so that a
// file of ours never stands in the way of another program's rename or
// removal), descriptors of the C runtime in binary mode, and a link (a
// reparse point) described or refused, never followed, where asked.
#include "os/files.hpp"

#include "os/windows.hpp"

#include <cerrno>

#include <io.h>

namespace os {
namespace {

FileStatus describe(HANDLE h, bool& ok) {
    FileStatus out;
    ok = true;
    switch (::GetFileType(h)) {
        case FILE_TYPE_CHAR: out.kind = FileKind::character_device; return out;
        case FILE_TYPE_PIPE: out.kind = FileKind::fifo; return out;
        case FILE_TYPE_DISK: break;
        default: out.kind = FileKind::other; return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        ok = false;
        return out;
    }
    const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    out.modified = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        out.kind = FileKind::symlink;
        out.permissions = 0777;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        out.kind = FileKind::directory;
        out.permissions = 0700;
    } else {
        out.kind = FileKind::regular;
        out.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        out.permissions = read_only ? 0400 : 0600;
    }
    return out;
}

win::Handle open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition, bool follow_links) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // directories open too
    if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return win::Handle{::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, disposition, flags, nullptr)};
}

// The path of an open directory, to name an entry of it by.
std::filesystem::path path_of(const Fd& dir) {
    const HANDLE h = win::handle_of(dir.get());
    if (h == nullptr) return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0);
        if (size == 0) return {};
        if (size < path.size()) {
            path.resize(size);
            return path;
        }
        path.resize(size + 1);
    }
}

}  // namespace

int status(const std::filesystem::path& path, FileStatus& out, bool follow_links) noexcept {
    const win::Handle h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, follow_links);
    if (!h.valid()) return win::last_errno();
    bool ok = false;
    const FileStatus described = describe(h.get(), ok);
    if (!ok) return win::last_errno();
    out = described;
    return 0;
}

int status(const Fd& fd, FileStatus& out) noexcept {
    const HANDLE h = win::handle_of(fd.get());
    if (h == nullptr) return EBADF;
    bool ok = false;
    const FileStatus described = describe(h, ok);
    if (!ok) return win::last_errno();
    out = described;
    return 0;
}

Fd open_file(const std::filesystem::path& path, const OpenFor& how) {
    DWORD disposition = OPEN_EXISTING;
    if (how.create && how.exclusive)
        disposition = CREATE_NEW;
    else if (how.create && how.truncate)
        disposition = CREATE_ALWAYS;
    else if (how.create)
        disposition = OPEN_ALWAYS;
    else if (how.truncate)
        disposition = TRUNCATE_EXISTING;
    const DWORD access = (how.write ? GENERIC_WRITE : GENERIC_READ) | FILE_READ_ATTRIBUTES;
    win::Handle h = open_handle(path, access, disposition, how.follow_links);
    if (!h.valid()) {
        win::last_errno();
        return Fd{};
    }
    bool ok = false;
    const FileStatus described = describe(h.get(), ok);
    if (ok && !how.follow_links && described.kind == FileKind::symlink) {
        errno = ELOOP;  // as O_NOFOLLOW refuses a link
        return Fd{};
    }
    if (ok && how.directory && described.kind != FileKind::directory) {
        errno = ENOTDIR;
        return Fd{};
    }
    const int fd = win::adopt(h.release(), how.write);
    return Fd{fd};
}

Fd open_at(const Fd& dir, const std::string& name, const OpenFor& how) {
    const std::filesystem::path base = path_of(dir);
    if (base.empty()) {
        errno = EBADF;
        return Fd{};
    }
    return open_file(base / win::wide(name), how);
}

int remove_at(const Fd& dir, const std::string& name) noexcept {
    try {
        const std::filesystem::path base = path_of(dir);
        if (base.empty()) return EBADF;
        const std::filesystem::path path = base / win::wide(name);
        return ::DeleteFileW(path.c_str()) ? 0 : win::last_errno();
    } catch (...) {
        return ENOMEM;
    }
}

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    // A file replaces a file, as rename(2) does; a directory never replaces
    // anything (rename(2) would replace an empty one).
    const DWORD attributes = ::GetFileAttributesW(from.c_str());
    const DWORD flags = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
                            ? MOVEFILE_REPLACE_EXISTING
                            : 0;
    return ::MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : win::last_errno();
}

int lock_file(const Fd& fd, bool wait) noexcept {
    const HANDLE h = win::handle_of(fd.get());
    if (h == nullptr) return EBADF;
    // Windows locks bytes, and a locked byte cannot be read by others: the
    // lock is on one byte far past any end, so it stands for the file and
    // keeps nobody from its contents, as an advisory lock would.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(h, flags, 0, 1, 0, &at)) return 0;
    const DWORD error = ::GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : win::errno_of(error);
}

int set_blocking(const Fd& fd) noexcept { return win::handle_of(fd.get()) != nullptr ? 0 : EBADF; }

bool may_execute(const std::filesystem::path& /*path*/) noexcept { return true; }

int make_directory(const std::filesystem::path& path, unsigned /*permissions*/) noexcept {
    return ::CreateDirectoryW(path.c_str(), nullptr) ? 0 : win::last_errno();
}

}  // namespace os
