// files.hpp on Windows: CreateFileW with every sharing mode, UTF-16 paths, the
// standard streams in binary mode. An entry of a perch is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), so a junction or symbolic link there is
// seen and refused, never followed; a held directory is open without
// FILE_SHARE_DELETE, so nobody renames it or puts a link in its place while
// tove works in it.
#include "files.hpp"

#include "files_platform.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace tove {
namespace {

// The standard streams carry bytes: no CRLF, no Ctrl-Z.
const bool binary_streams = [] {
    // Runs while this file's static variables are initialized; the bool only gives the lambda
    // something to initialize.
    for (const int fd : {0, 1, 2}) {
        (void)::_setmode(fd, _O_BINARY);
    }
    return true;
}();

// Converts in two calls, one to measure and one to fill. The explicit length means no terminator
// is counted. Empty input returns early because the API treats a length of 0 as an error; a failed
// measurement gives an empty string.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// The reverse of wide, with the same two calls. The last two arguments have to be null for
// CP_UTF8.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Goes through narrow so that messages are UTF-8; path::string() would convert to the active code
// page, which may lack some of the characters.
std::string shown(const std::filesystem::path& path) { return narrow(path.native()); }

// Folds Windows codes into errno values so that errors carry the generic category, as they do on
// POSIX. Codes not listed, such as ERROR_LOCK_VIOLATION, come out as EIO, so code that must tell
// them apart has to look at the DWORD.
int errno_of(DWORD error) noexcept {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_SHARING_VIOLATION: return EBUSY;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_NAME: return EINVAL;
        default: return EIO;
    }
}

// Takes the code as an argument, since building the message could overwrite what GetLastError
// returns.
[[noreturn]] void throw_error(DWORD error, std::string_view action, const std::filesystem::path& object) {
    throw std::system_error(errno_of(error), std::generic_category(),
                            std::string{"cannot "}.append(action).append(" ").append(shown(object)));
}

// For an entry of the wrong kind or size, where no call failed. std::system_error derives from
// std::runtime_error, so a handler for the latter catches both kinds.
[[noreturn]] void throw_problem(std::string_view action, const std::filesystem::path& object,
                                std::string_view problem) {
    throw std::runtime_error(fmt::format("cannot {} {}: {}", action, shown(object), problem));
}

// Sole owner of a Win32 handle, closed on every way out of a scope. It can be neither copied nor
// moved; ownership leaves only through release.
class Handle {
public:
    explicit Handle(HANDLE h) noexcept : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            ::CloseHandle(h_);
        }
    }
    HANDLE get() const noexcept { return h_; }
    // Win32 calls report failure in two ways: CreateFileW with INVALID_HANDLE_VALUE, others with
    // null.
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE release() noexcept { return std::exchange(h_, INVALID_HANDLE_VALUE); }

private:
    HANDLE h_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The entry itself, never what a reparse point there leads to.
HANDLE open_itself(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory could not be opened at all, and callers need
    // the handle to find out what the entry is. The reparse flag covers the last component only;
    // links earlier in the path are still followed.
    return ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// What an entry is, for messages; nullptr for a regular file.
const char* kind_of(HANDLE h) {
    // The handle type is checked first, because file attributes are only meaningful for disk
    // files.
    switch (::GetFileType(h)) {
        case FILE_TYPE_PIPE: return "a pipe";
        case FILE_TYPE_CHAR: return "a device";
        case FILE_TYPE_DISK: break;
        default: return "something other than a regular file";
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        // Not nullptr, so an entry that cannot be inspected is refused instead of passing as a
        // regular file.
        return "something other than a regular file";
    }
    // Comes before the directory test: a junction has both attributes and has to be reported as a
    // link.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return "a symbolic link";
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return "a directory";
    }
    return nullptr;
}

// The same order of tests as in kind_of, for callers that have attributes but no open handle.
const char* kind_of_attributes(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return "a symbolic link";
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return "a directory";
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return "a device";
    }
    return nullptr;
}

// The errors that mean nothing is there. Callers turn them into nullopt or false, and throw for
// the others.
bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY;
}

// Joins paths instead of going through dir.fd(). An absolute name would replace the directory, as
// operator/ defines, so names must be plain entry names.
std::filesystem::path entry_of(const Dir& dir, std::string_view name) { return dir.path() / wide(name); }

}  // namespace

std::filesystem::path path_variable(std::string_view name) {
    const wchar_t* value = ::_wgetenv(wide(name).c_str());
    return value == nullptr ? std::filesystem::path{} : std::filesystem::path{std::wstring{value}};
}

long read_some(int fd, char* buffer, std::size_t size) noexcept {
    // _read returns an int, so one request is capped at INT_MAX. Callers must accept short reads
    // anyway.
    const int n = ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
    // A pipe whose writer has gone is the end of the input.
    return n < 0 && errno == EPIPE ? 0 : n;
}

// Kind, size and content all come from one handle, so the checks apply to the very file that is
// read, even if the name is given to another file meanwhile.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const Handle h{open_itself(path, GENERIC_READ, share_all, OPEN_EXISTING)};
    if (!h.valid()) {
        const DWORD error = ::GetLastError();
        if (is_missing(error)) {
            return std::nullopt;
        }
        throw_error(error, "open", path);
    }
    if (const char* kind = kind_of(h.get())) {
        throw_problem("read", path, std::string{"it is "} + kind);
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h.get(), &size)) {
        throw_error(::GetLastError(), "inspect", path);
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
        throw_problem("read", path, too_large(max_bytes));
    }
    // The extra byte lets the end be found without growing: for 100 bytes the buffer is 101, the
    // first full read leaves one free, and the next read returns 0.
    std::string out(static_cast<std::size_t>(size.QuadPart) + 1, '\0');
    std::size_t used = 0;
    while (used <= max_bytes) {
        if (used == out.size()) {
            // Reached when the file grew after its size was taken. With a cap of 1000 the buffer
            // becomes 1001, so one byte too many can arrive and be noticed below, but no more.
            out.resize(max_bytes + 1);
        }
        DWORD got = 0;
        // ReadFile takes a 32-bit count. Uncapped, a request of exactly 4 GiB would become 0 and
        // the empty read would look like the end of the file.
        const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, 1u << 30));
        if (!::ReadFile(h.get(), out.data() + used, want, &got, nullptr)) {
            throw_error(::GetLastError(), "read", path);
        }
        if (got == 0) {
            break;
        }
        used += got;
    }
    if (used > max_bytes) {
        throw_problem("read", path, too_large(max_bytes));
    }
    out.resize(used);
    return out;
}

std::optional<std::string> read_file(const Dir& dir, std::string_view name, std::size_t max_bytes) {
    return read_file(entry_of(dir, name), max_bytes);
}

void write_all(int fd, std::string_view bytes, std::string_view what) {
    while (!bytes.empty()) {
        // May write only part of the rest, so the loop drops what was accepted and goes on from
        // there.
        const int n = ::_write(fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX)));
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(), std::string{"cannot write "}.append(what));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<Dir> Dir::open(const std::filesystem::path& path) {
    // Held without FILE_SHARE_DELETE: it stays what it is while we use it.
    Handle h{open_itself(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)};
    if (!h.valid()) {
        const DWORD error = ::GetLastError();
        if (is_missing(error)) {
            return std::nullopt;
        }
        throw_error(error, "open", path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) {
        throw_error(::GetLastError(), "inspect", path);
    }
    // Asked of the open handle, so the entry inspected is the one kept. The link test precedes the
    // directory test because a directory link has both attributes.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw_problem("use", path, "it is a symbolic link");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // A plain file here gives the same answer as nothing at all: no such directory.
        return std::nullopt;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY);
    if (fd < 0) {
        throw std::system_error(EMFILE, std::generic_category(), "cannot open " + shown(path));
    }
    // The descriptor now owns the handle and _close will close it; without this release it would
    // be closed twice. When _open_osfhandle fails, h still owns it and closes it.
    h.release();
    return Dir{fd, path};
}

Dir::~Dir() {
    // -1 marks a Dir that was moved from.
    if (fd_ >= 0) {
        ::_close(fd_);
    }
}

bool regular_file_exists(const Dir& dir, std::string_view name) {
    const auto path = entry_of(dir, name);
    // The attributes of the entry itself: a reparse point is not followed.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (is_missing(error)) {
            return false;
        }
        throw_error(error, "inspect", path);
    }
    // Throws for a link, directory or device, so false means only that the entry is missing.
    if (const char* kind = kind_of_attributes(attributes)) {
        throw_problem("use", path, std::string{"it is "} + kind);
    }
    return true;
}

void touch(const Dir& dir, std::string_view name) {
    const auto path = entry_of(dir, name);
    // No truncation: an existing sentinel is already what we want. Opened as
    // itself, a link at the name creates nothing elsewhere.
    const Handle h{open_itself(path, GENERIC_WRITE, share_all, OPEN_ALWAYS)};
    if (!h.valid()) {
        const DWORD error = ::GetLastError();
        // Asked only after the error was saved, since this call can replace the last error.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        // A directory there: the entry exists, which is all a sentinel says.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return;
        }
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            throw_problem("create", path, "a symbolic link is in its place");
        }
        throw_error(error, "create", path);
    }
    if (const char* kind = kind_of(h.get())) {
        // A directory can also open successfully, because open_itself asks for backup semantics,
        // and is accepted here too. The test compares the text from kind_of, so rewording it there
        // would turn this case into an error.
        if (std::string_view{kind} == "a directory") {
            return;
        }
        throw_problem("create", path, std::string{kind} + " is in its place");
    }
}

bool remove_file(const Dir& dir, std::string_view name) {
    // Throws for anything but a regular file, so the deletion below is not reached for a link or
    // directory.
    if (!regular_file_exists(dir, name)) {
        return false;
    }
    const auto path = entry_of(dir, name);
    if (::DeleteFileW(path.c_str())) {
        return true;
    }
    const DWORD error = ::GetLastError();
    // The file went away between the check and the deletion: nothing was removed, so this is no
    // error.
    if (is_missing(error)) {
        return false;
    }
    throw_error(error, "remove", path);
}

std::filesystem::path resolved_directory(const std::filesystem::path& path) {
    // Unlike open_itself, this leaves out FILE_FLAG_OPEN_REPARSE_POINT, so links are followed and
    // the handle is the target's.
    const Handle h{::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (!h.valid()) {
        throw_error(::GetLastError(), "resolve", path);
    }
    std::wstring resolved(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetFinalPathNameByHandleW(h.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size == 0) {
            throw_error(::GetLastError(), "resolve", path);
        }
        // On success the size excludes the terminator and is below the buffer's; otherwise it is
        // the size needed. A path of 300 characters returns 301 for the first buffer of 260, which
        // grows to 302, and the second call returns 300.
        if (size < resolved.size()) {
            resolved.resize(size);
            break;
        }
        resolved.resize(size + 1);
    }
    // \\?\C:\dir is C:\dir; \\?\UNC\server\share is \\server\share.
    if (resolved.rfind(LR"(\\?\UNC\)", 0) == 0) {
        // Tested before the shorter prefix, which matches here too and would leave
        // UNC\server\share. The 8 characters dropped include the backslash after UNC.
        resolved = LR"(\\)" + resolved.substr(8);
    } else if (resolved.rfind(LR"(\\?\)", 0) == 0) {
        resolved = resolved.substr(4);
    }
    return std::filesystem::path{resolved};
}

void replace_file(const std::filesystem::path& path, std::string_view content) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::filesystem::path temporary;
    HANDLE made = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 100 && made == INVALID_HANDLE_VALUE; ++tries) {
        // The temporary name extends the full target path, so both files share a directory and the
        // final move is a rename within it.
        std::wstring name = path.native() + L".";
        for (int i = 0; i < 6; ++i) {
            // The array has 36 characters and a terminator; subtracting 1 keeps the terminator out
            // of names.
            name.push_back(static_cast<wchar_t>(letters[random() % (sizeof letters - 1)]));
        }
        temporary = std::filesystem::path{name};
        // CREATE_NEW fails if the name is taken, so another's file is never overwritten. Only that
        // failure is tried again with a new name, up to 100 attempts in all.
        made = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (made == INVALID_HANDLE_VALUE) {
        throw_error(::GetLastError(), "create a temporary file for", path);
    }
    try {
        {
            // The inner scope closes the file before the move. It was opened with no sharing, so
            // moving it while still open would fail.
            const Handle h{made};
            std::string_view rest = content;
            while (!rest.empty()) {
                DWORD wrote = 0;
                const auto want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
                if (!::WriteFile(h.get(), rest.data(), want, &wrote, nullptr)) {
                    throw_error(::GetLastError(), "write", temporary);
                }
                rest.remove_prefix(wrote);
            }
        }
        // Readers see the old file or the new one. A reader that has the old
        // one open without FILE_SHARE_DELETE (a scanner, an editor) makes the
        // replacement fail for a moment: retried, a bounded number of times.
        for (int tries = 0;; ++tries) {
            if (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                break;
            }
            // These three errors may pass, so they are retried. Attempts number 0 to 50, with 50
            // pauses of 20 ms between them, so a lasting refusal is reported after about a second.
            const DWORD error = ::GetLastError();
            if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) ||
                tries == 50) {
                throw_error(error, "replace", path);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (...) {
        ::DeleteFileW(temporary.c_str());
        // By now the temporary file has been deleted, whether the write or the move failed, and
        // the caller gets the original error.
        throw;
    }
}

}  // namespace tove
