// Private directories and removal on Windows.
//
// A private directory's access list names the user alone, and is protected
// from what its parent would pass on.
//
// Removal reaches every entry through the \\?\ form of its path, by its name
// exactly as the directory listed it, and never follows a reparse point (a
// junction, a symbolic link, or anything else a file system driver puts
// there): every entry is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and
// looked at through that handle. A reparse point is removed as the entry it
// is, and its target is never looked into. A plain directory is listed while we hold it open without
// FILE_SHARE_DELETE, so it cannot be renamed or swapped for a link meanwhile.
// A read-only entry is made writable first. A sharing violation (another
// program, often a scanner, has the file open) is retried a bounded number
// of times.
#include "os/tree.hpp"

#include "os/windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace os {
namespace {

// The access list of a private directory: full control for this user, and
// nothing inherited from the parent (P). Its entries inherit it (OICI).
std::wstring private_descriptor() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const win::Handle owned{token};
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &sid)) return {};
    std::wstring descriptor = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    return descriptor;
}

}  // namespace

std::filesystem::path make_private_directory(const std::string& pattern) {
    constexpr std::string_view marker = "XXXXXX";
    if (pattern.size() < marker.size() || pattern.compare(pattern.size() - marker.size(), marker.size(), marker) != 0) {
        errno = EINVAL;
        return {};
    }
    const std::wstring descriptor = private_descriptor();
    PSECURITY_DESCRIPTOR security = nullptr;
    if (descriptor.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                  descriptor.c_str(), SDDL_REVISION_1, &security, nullptr)) {
        win::last_errno();
        return {};
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security, FALSE};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::filesystem::path made;
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = pattern;
        for (std::size_t i = name.size() - marker.size(); i < name.size(); ++i)
            name[i] = letters[random() % (sizeof letters - 1)];
        const std::filesystem::path path{win::wide(name)};
        if (::CreateDirectoryW(path.c_str(), &attributes)) {
            // Set again, protected, in case the file system merged in what
            // the parent passes on.
            BOOL present = FALSE;
            BOOL defaulted = FALSE;
            PACL dacl = nullptr;
            if (::GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted) && present) {
                std::wstring native = path.native();
                (void)::SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, dacl, nullptr);
            }
            made = path;
            break;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            win::last_errno();
            break;
        }
    }
    ::LocalFree(security);
    return made;
}

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int sharing_retries = 50;

bool is_sharing(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Opens `path` as itself, retrying a sharing violation a bounded number of times.
win::Handle open_as_itself(const std::wstring& path, DWORD access, DWORD share) {
    for (int tries = 0;; ++tries) {
        win::Handle h{::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
        if (h.valid() || !is_sharing(::GetLastError()) || tries == sharing_retries) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Removal {
    std::wstring root;
    std::string first_error;  // "cannot ... PATH: reason"

    // Every error counts, "not found" too: each path here names an entry
    // exactly as the listing gave it, so one that is not found is one that
    // was reached by a wrong name, the first thing to say if the tree stays.
    void note(const std::string& action, const std::wstring& path, DWORD error) {
        if (!first_error.empty()) return;
        first_error = "cannot " + action + " " + win::narrow(win::plain_path(path)) + ": " +
                      std::generic_category().message(win::errno_of(error));
    }

    // Marks the entry open as `h` for deletion: it goes when the handle closes.
    // A read-only entry is made writable first, through the same handle.
    bool delete_open(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info, const std::wstring& path) {
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            FILE_BASIC_INFO basic{};
            basic.FileAttributes = (info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) | FILE_ATTRIBUTE_NORMAL;
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                basic.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_NORMAL};
            if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
                note("make writable", path, ::GetLastError());
                return false;
            }
        }
        FILE_DISPOSITION_INFO disposition{TRUE};
        if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
            note("remove", path, ::GetLastError());
            return false;
        }
        return true;
    }

    // Removes `path` as itself; a plain directory after what it holds.
    void remove(const std::wstring& path, int depth) {
        BY_HANDLE_FILE_INFORMATION info{};
        {
            // Held without FILE_SHARE_DELETE while it is looked at and listed:
            // nobody can rename it or put a link in its place meanwhile.
            const win::Handle h =
                open_as_itself(path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
            if (!h.valid()) {
                const DWORD error = ::GetLastError();
                // Opening a file for listing can be refused; it is removed below.
                if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_PARAMETER) {
                    note("open", path, error);
                    return;
                }
            } else if (!::GetFileInformationByHandle(h.get(), &info)) {
                note("look at", path, ::GetLastError());
                return;
            }
            const bool plain_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (h.valid() && plain_directory) {
                if (depth > 4096) {
                    note("remove", path, ERROR_FILENAME_EXCED_RANGE);
                    return;
                }
                for (const std::wstring& name : list(path)) remove(path + L"\\" + name, depth + 1);
            }
        }
        for (int tries = 0;; ++tries) {
            const win::Handle h =
                open_as_itself(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all);
            if (!h.valid()) {
                note("open", path, ::GetLastError());
                return;
            }
            if (!::GetFileInformationByHandle(h.get(), &info)) {
                note("look at", path, ::GetLastError());
                return;
            }
            if (delete_open(h.get(), info, path)) break;
            const DWORD error = ::GetLastError();
            // A directory whose entries are still being deleted by others.
            if ((error != ERROR_DIR_NOT_EMPTY && !is_sharing(error)) || tries == sharing_retries) return;
            first_error.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<std::wstring> list(const std::wstring& path) {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found{};
        const std::wstring pattern = path + L"\\*";
        const HANDLE search =
            ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) {
            if (::GetLastError() != ERROR_FILE_NOT_FOUND) note("list", path, ::GetLastError());
            return names;
        }
        do {
            const std::wstring_view name = found.cFileName;
            if (name != L"." && name != L"..") names.emplace_back(name);
        } while (::FindNextFileW(search, &found));
        if (::GetLastError() != ERROR_NO_MORE_FILES) note("list", path, ::GetLastError());
        ::FindClose(search);
        return names;
    }
};

}  // namespace

std::string remove_tree(const std::filesystem::path& root) noexcept {
    try {
        // Every entry is reached through the \\?\ form of the root, by its
        // name exactly as listed: a plain path would lose a trailing dot or
        // space (trail. is trail) and open a device for NUL, CON or aux.txt.
        const std::wstring path = win::exact_path(root.native());
        if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        }
        Removal removal{path, {}};
        removal.remove(path, 0);
        if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return removal.first_error.empty() ? "cannot remove " + win::narrow(root.native()) + ": it is still there"
                                               : removal.first_error;
        return {};
    } catch (...) {
        return "out of memory";
    }
}

int copy_file_data(const Fd& from, const Fd& to) noexcept {
    // Every byte: NTFS keeps holes only in files marked sparse, which this
    // copy does not ask about.
    try {
        std::vector<char> buffer(65536);
        for (;;) {
            const long n = read_some(from.get(), buffer.data(), buffer.size());
            if (n == 0) return 0;
            if (n < 0) return errno;
            if (const int error = write_all(to.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                error != 0)
                return error;
        }
    } catch (...) {
        return ENOMEM;
    }
}

// Each directory is listed through the \\?\ form of its path, and what the
// listing says of an entry (its attributes, its size) is all that is asked:
// no entry is opened, so none named like a device can act as one.
TreeListing list_tree(const std::filesystem::path& root) {
    TreeListing out;
    const std::wstring top = win::exact_path(root.native());
    std::vector<std::wstring> pending{std::wstring{}};  // directories below the root still to list
    while (!pending.empty()) {
        const std::wstring dir = std::move(pending.back());
        pending.pop_back();
        const std::wstring pattern = (dir.empty() ? top : top + L"\\" + dir) + L"\\*";
        WIN32_FIND_DATAW found{};
        const HANDLE search =
            ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_ACCESS_DENIED) continue;
            out.stopped = std::generic_category().message(win::errno_of(error));
            return out;
        }
        std::vector<std::wstring> below;
        do {
            const std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring relative = dir.empty() ? std::wstring(name) : dir + L"\\" + std::wstring(name);
            std::string shown = win::narrow(relative);
            std::replace(shown.begin(), shown.end(), '\\', '/');
            ListedEntry listed;
            listed.path = std::move(shown);
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                listed.kind = ListedEntry::Kind::link;
            } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                listed.kind = ListedEntry::Kind::directory;
                below.push_back(relative);
            } else {
                listed.size = (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
            }
            out.entries.push_back(std::move(listed));
        } while (::FindNextFileW(search, &found));
        const DWORD error = ::GetLastError();
        ::FindClose(search);
        if (error != ERROR_NO_MORE_FILES) {
            out.stopped = std::generic_category().message(win::errno_of(error));
            return out;
        }
        pending.insert(pending.end(), below.begin(), below.end());
    }
    return out;
}

}  // namespace os
