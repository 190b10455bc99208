#include "live/registry.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace live {
namespace {

struct Sandbox {
    std::filesystem::path home;
    Remover remove;
};

struct Registry {
    std::mutex mutex;
    bool interrupted = false;
    std::vector<pid_t> groups;
    std::vector<Sandbox> sandboxes;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Whole small /proc file, without allocation beyond the string; empty when it
// cannot be read (the process has gone, or is a zombie).
std::string read_proc(const std::string& path) {
    std::string bytes;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
            if (bytes.size() > (1u << 20)) break;  // an environment is never this large; stop reading
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return bytes;
}

// This process's children, from every thread: Linux keeps children per thread,
// and orphans handed to a subreaper go to one of its threads.
std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return pids;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string list = read_proc(std::string("/proc/self/task/") + task->d_name + "/children");
        long value = 0;
        bool digits = false;
        for (const char c : list) {
            if (c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
                digits = true;
            } else if (digits) {
                pids.push_back(static_cast<pid_t>(value));
                value = 0;
                digits = false;
            }
        }
        if (digits) pids.push_back(static_cast<pid_t>(value));
    }
    ::closedir(tasks);
    return pids;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::ranges::find(pids, pid) != pids.end(); }

std::vector<pid_t> registered_groups() {
    const std::lock_guard lock(registry().mutex);
    return registry().groups;
}

// A child of ours that is not reaped yet, so its pid (and the group it leads,
// if any) cannot name anybody else: kill both, then reap it.
void end_child(pid_t pid) noexcept {
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
}

bool runs_in(pid_t pid, const std::string& home) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string wanted = "HOME=" + home;
    const std::string environ_bytes = read_proc(proc + "/environ");
    std::size_t start = 0;
    while (start < environ_bytes.size()) {
        std::size_t end = environ_bytes.find('\0', start);
        if (end == std::string::npos) end = environ_bytes.size();
        if (environ_bytes.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    char cwd[4096];
    const ssize_t n = ::readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0) return false;
    const std::string_view dir(cwd, static_cast<std::size_t>(n));
    return dir == home || (dir.size() > home.size() && dir.starts_with(home) && dir[home.size()] == '/');
}

}  // namespace

std::unique_lock<std::mutex> hold() { return std::unique_lock(registry().mutex); }

bool interrupted(const std::unique_lock<std::mutex>&) { return registry().interrupted; }

void become_subreaper() {
    static std::once_flag once;
    // Refused only by kernels older than 3.4; then strays go to init as before.
    std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

void add_group(pid_t group, const std::unique_lock<std::mutex>&) { registry().groups.push_back(group); }

void remove_group(pid_t group) noexcept {
    const std::lock_guard lock(registry().mutex);
    auto& groups = registry().groups;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (*it == group) {
            groups.erase(it);
            return;
        }
    }
}

void add_sandbox(const std::filesystem::path& home, Remover remove, const std::unique_lock<std::mutex>&) {
    registry().sandboxes.push_back(Sandbox{home, remove});
}

void remove_sandbox(const std::filesystem::path& home) noexcept {
    const std::lock_guard lock(registry().mutex);
    auto& sandboxes = registry().sandboxes;
    for (auto it = sandboxes.begin(); it != sandboxes.end(); ++it) {
        if (it->home == home) {
            sandboxes.erase(it);
            return;
        }
    }
}

namespace {

// Kills and reaps every child of ours that is no registered tove run and that
// `stray` picks, round after round: each round may hand us the children of the
// strays it ended, and a chain deeper than this is not a tove's doing.
template <typename Pick>
std::size_t end_children(Pick stray) {
    std::size_t ended = 0;
    for (int round = 0; round < 64; ++round) {
        const std::vector<pid_t> groups = registered_groups();
        bool found = false;
        for (const pid_t pid : children()) {
            // A tove run in progress (of any case) is its run's business.
            if (contains(groups, pid) || contains(groups, ::getpgid(pid))) continue;
            if (!stray(pid)) continue;
            end_child(pid);
            ++ended;
            found = true;
        }
        if (!found) break;
    }
    return ended;
}

}  // namespace

std::size_t end_strays_in(const std::filesystem::path& home) noexcept {
    try {
        const std::string path = home.string();
        return end_children([&](pid_t pid) { return runs_in(pid, path); });
    } catch (...) {
        return 0;
    }
}

std::size_t end_all_strays() noexcept {
    try {
        return end_children([](pid_t) { return true; });
    } catch (...) {
        return 0;
    }
}

void interrupt() noexcept {
    std::vector<Sandbox> sandboxes;
    {
        const std::lock_guard lock(registry().mutex);
        registry().interrupted = true;
        for (const pid_t group : registry().groups) ::kill(-group, SIGKILL);
        sandboxes = std::move(registry().sandboxes);
        registry().sandboxes.clear();
    }
    // Everything that is still ours dies, and is reaped before the sandboxes go,
    // so that nothing writes into a sandbox after its removal. We are about to
    // die ourselves, so taking a case thread's child from it does no harm. The
    // wait is bounded: a process stuck in the kernel must not keep us alive.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    try {
        for (;;) {
            for (const pid_t pid : children()) {
                if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (children().empty() || std::chrono::steady_clock::now() > give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } catch (...) {
    }
    // A case thread may be removing the same sandbox at this moment (its tove
    // was just killed, so the case ended); two removals of one tree can each
    // stop at an entry the other took. So: again, until nothing is there.
    for (const Sandbox& sandbox : sandboxes) {
        for (int tries = 0; tries < 100; ++tries) {
            sandbox.remove(sandbox.home);
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(sandbox.home, ec)) && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace live
