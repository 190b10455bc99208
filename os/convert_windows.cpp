// What every Windows file uses: text between UTF-8 and UTF-16, paths as the
// file system takes them and as people write them, and system error codes as
// errno values.
#include "os/windows.hpp"

#include <cerrno>

namespace os::win {

// These helpers sit between UTF-8 callers and the wide Windows API. Both text conversions call the
// system twice, first for the size and then to fill a string of that size, and give an empty
// string if sizing fails. exact_path makes a path absolute and verbatim, and plain_path takes that
// prefix off again. last_errno passes the thread's last error through errno_of, so call it before
// another system call can overwrite that error.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    // The conversion call rejects a zero length as an error, so empty text returns early.
    if (utf16.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr,
                              nullptr);
    return out;
}

std::wstring exact_path(const std::wstring& path) {
    constexpr std::wstring_view verbatim = L"\\\\?\\";
    constexpr std::wstring_view device = L"\\\\.\\";
    if (path.starts_with(verbatim) || path.starts_with(device)) return path;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size == 0) return path;
        // On success the size leaves out the terminator; when the buffer is too small it includes
        // it. A 300-character result first returns 301 against 260, then 300 against 301, and is
        // trimmed to 300.
        if (size < full.size()) {
            full.resize(size);
            break;
        }
        full.resize(size);
    }
    // A name such as NUL can come back as \\.\NUL, which another prefix would break.
    if (full.starts_with(verbatim) || full.starts_with(device)) return full;
    // \\server\share becomes \\?\UNC\server\share, its two leading backslashes dropped.
    if (full.starts_with(L"\\\\")) return std::wstring(verbatim) + L"UNC\\" + full.substr(2);
    return std::wstring(verbatim) + full;
}

std::wstring plain_path(const std::wstring& path) {
    // Tested before the shorter prefix, which matches too and would leave UNC\server\share.
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
}

int errno_of(DWORD error) noexcept {
    switch (error) {
        case ERROR_SUCCESS: return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY: return EBUSY;
        case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
        case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
        case ERROR_NOT_SUPPORTED: return ENOTSUP;
        // An unlisted code still counts as a failure, never as 0.
        default: return EIO;
    }
}

int last_errno() noexcept {
    errno = errno_of(::GetLastError());
    return errno;
}

}  // namespace os::win
