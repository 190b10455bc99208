#include "os/tree.hpp"

#include "os/fd.hpp"
#include "os/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace os {
namespace walk {

int let_owner_in(int dir, const char*& action) {
    struct stat st {};
    action = "look at";
    if (::fstat(dir, &st) != 0) return errno;
    action = "give back permissions of";
    if ((st.st_mode & S_IRWXU) == S_IRWXU) return 0;
    return change_mode(dir, static_cast<unsigned>((st.st_mode & 07777) | S_IRWXU));
}

}  // namespace walk

std::filesystem::path make_private_directory(const std::string& pattern) {
    std::string name = pattern;
    // mkdtemp makes it with mode 0700.
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name;
}

namespace {

using walk::Components;

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Other threads give their descriptors back as they finish; waiting for them
// is better than leaving a tree behind. Nothing is held while waiting.
template <typename Open>
int open_retrying(Open open) {
    using namespace std::chrono_literals;
    for (int tries = 0;; ++tries) {
        const int fd = open();
        if (fd >= 0 || !out_of_descriptors(errno) || tries == 500) return fd;
        std::this_thread::sleep_for(10ms);
    }
}

int open_dir(const std::string& root, const Components& components, std::size_t count) {
    return open_retrying([&] { return walk::open_beneath(root, components, count); });
}

std::string path_of(const std::string& root, const Components& components, std::size_t count) {
    std::string path = root;
    for (std::size_t i = 0; i < count; ++i) path += "/" + components[i];
    return path;
}

struct Removal {
    std::string root;
    std::string first_error;  // "cannot ... PATH: reason"

    void note(const std::string& action, const Components& at, std::size_t count, int error) {
        if (error == ENOENT || !first_error.empty()) return;
        first_error =
            "cannot " + action + " " + path_of(root, at, count) + ": " + std::generic_category().message(error);
    }

    // Removes every entry of `at` that is not a directory; returns the names
    // of the directories in it.
    std::vector<std::string> clear(const Components& at) {
        const Fd dir{open_dir(root, at, at.size())};
        if (!dir.valid()) {
            note("open", at, at.size(), errno);
            return {};
        }
        const char* action = "";
        if (const int error = walk::let_owner_in(dir.get(), action); error != 0) {
            note(action, at, at.size(), error);
            return {};
        }
        std::vector<std::string> names;
        {
            const int readable =
                open_retrying([&] { return ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
            if (readable < 0) {
                note("list", at, at.size(), errno);
                return {};
            }
            DIR* stream = ::fdopendir(readable);
            if (stream == nullptr) {
                note("list", at, at.size(), errno);
                ::close(readable);
                return {};
            }
            errno = 0;
            while (const dirent* entry = ::readdir(stream)) {
                const std::string_view name = entry->d_name;
                if (name != "." && name != "..") names.emplace_back(name);
            }
            if (errno != 0) note("list", at, at.size(), errno);
            ::closedir(stream);
        }
        std::vector<std::string> dirs;
        for (auto& name : names) {
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                dirs.push_back(std::move(name));
            } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
                Components entry = at;
                entry.push_back(name);
                note("remove", entry, entry.size(), errno);
            }
        }
        return dirs;
    }

    void remove_empty(const Components& at) {
        if (at.empty()) {
            if (::rmdir(root.c_str()) != 0) note("remove", at, 0, errno);
            return;
        }
        const Fd parent{open_dir(root, at, at.size() - 1)};
        if (!parent.valid() || ::unlinkat(parent.get(), at.back().c_str(), AT_REMOVEDIR) != 0)
            note("remove", at, at.size(), errno);
    }

    // Depth first with an explicit stack: a tree of any depth costs memory,
    // never descriptors or call stack.
    void run() {
        struct Pending {
            Components at;
            bool cleared;
        };
        std::vector<Pending> stack;
        stack.push_back(Pending{{}, false});
        while (!stack.empty()) {
            if (stack.back().cleared) {
                remove_empty(stack.back().at);
                stack.pop_back();
                continue;
            }
            stack.back().cleared = true;
            const Components at = stack.back().at;
            for (auto& name : clear(at)) {
                Components child = at;
                child.push_back(std::move(name));
                stack.push_back(Pending{std::move(child), false});
            }
        }
    }
};

}  // namespace

std::string remove_tree(const std::filesystem::path& root) noexcept {
    try {
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT) return {};
        Removal removal{root.string(), {}};
        if (S_ISDIR(st.st_mode)) {
            removal.run();
        } else if (::unlink(root.c_str()) != 0) {
            removal.note("remove", {}, 0, errno);
        }
        if (::lstat(root.c_str(), &st) == 0 || errno != ENOENT)
            return removal.first_error.empty() ? "it came back" : removal.first_error;
        return {};
    } catch (...) {
        // Out of memory while removing: nothing better to do than leave it.
        return "out of memory";
    }
}

namespace {

// pwrite(2) of all of `bytes` at `at`.
int write_all_at(int fd, const char* bytes, std::size_t size, off_t at) {
    while (size != 0) {
        const ssize_t n = retry([&] { return ::pwrite(fd, bytes, size, at); });
        if (n < 0) return errno;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return 0;
}

// Copies the bytes of `from` in [at, end) to the same offsets of `to`, up to
// the end of the file when `end` is negative, leaving out every block that is
// all zero (the file's length is set afterwards, so those read back as zero).
// `at` ends where reading stopped.
int copy_range(int from, int to, off_t& at, off_t end) {
    constexpr std::size_t block = 65536;
    std::vector<char> buffer(block);
    while (end < 0 || at < end) {
        const std::size_t want = end < 0 ? block : std::min(block, static_cast<std::size_t>(end - at));
        const ssize_t n = retry([&] { return ::pread(from, buffer.data(), want, at); });
        if (n < 0) return errno;
        if (n == 0) break;
        const char* const first = buffer.data();
        const char* const last = first + n;
        if (std::any_of(first, last, [](char c) { return c != 0; }))
            if (const int error = write_all_at(to, buffer.data(), static_cast<std::size_t>(n), at); error != 0)
                return error;
        at += n;
    }
    return 0;
}

}  // namespace

int copy_file_data(const Fd& from, const Fd& to) noexcept {
    try {
        struct stat st {};
        if (::fstat(from.get(), &st) != 0) return errno;
        const off_t length = st.st_size;
        // What does not fit is refused before a byte is written, so that a
        // copy never fills the file system it goes to (others use it too).
        // The data take at most what they take here.
        struct statvfs room {};
        if (::fstatvfs(to.get(), &room) == 0 && st.st_blocks > 0 &&
            static_cast<unsigned long long>(st.st_blocks) * 512 >
                static_cast<unsigned long long>(room.f_bavail) * room.f_frsize)
            return ENOSPC;
        off_t at = 0;
        bool ranges = false;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
        // Data runs as the file system knows them; a system or file system
        // that does not tell (EINVAL) is read block by block from there on.
        ranges = true;
        while (at < length) {
            const off_t data = ::lseek(from.get(), at, SEEK_DATA);
            if (data < 0 && errno == ENXIO) break;  // a hole up to the end
            const off_t hole = data < 0 ? -1 : ::lseek(from.get(), data, SEEK_HOLE);
            if (hole < 0) {
                ranges = false;
                break;
            }
            at = data;
            if (const int error = copy_range(from.get(), to.get(), at, hole); error != 0) return error;
            if (at < hole) break;  // the file ended early: it shrank while copied
        }
#endif
        if (!ranges)
            if (const int error = copy_range(from.get(), to.get(), at, -1); error != 0) return error;
        const off_t end = std::max(length, at);
        return retry([&] { return ::ftruncate(to.get(), end); }) == 0 ? 0 : errno;
    } catch (...) {
        return ENOMEM;
    }
}

TreeListing list_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    TreeListing out;
    std::error_code ec;
    fs::recursive_directory_iterator it{root, fs::directory_options::skip_permission_denied, ec};
    for (; !ec && it != fs::recursive_directory_iterator{}; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        ListedEntry listed;
        listed.path = entry.path().lexically_relative(root).generic_string();
        std::error_code status_ec;
        const fs::file_status status = entry.symlink_status(status_ec);
        if (fs::is_symlink(status)) {
            listed.kind = ListedEntry::Kind::link;
            const fs::path target = fs::read_symlink(entry.path(), status_ec);
            if (!status_ec) listed.target = target.string();
        } else if (fs::is_directory(status)) {
            listed.kind = ListedEntry::Kind::directory;
        } else {
            const auto size = entry.file_size(status_ec);
            if (!status_ec) listed.size = size;
        }
        out.entries.push_back(std::move(listed));
    }
    if (ec) out.stopped = ec.message();
    return out;
}

}  // namespace os
