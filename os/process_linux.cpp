// Linux (5.3 or later, glibc 2.34 or later): pipe2, closing every other
// descriptor in the child, pidfd, the child subreaper and /proc.
#include "os/process.hpp"

#include "os/spawn_common.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace os {

// pipe2 with O_CLOEXEC, never pipe + fcntl: in the gap between the two, a child
// spawned by another thread would inherit this pipe and hold it open.
int make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read = Fd{fds[0]};
    pipe.write = Fd{fds[1]};
    return 0;
}

int spawn(const ChildSetup& setup, Pid& pid) {
    // Our own descriptors are close-on-exec; this also keeps out anything we
    // inherited without it (glibc >= 2.34).
    return detail::spawn_with(setup, pid, [](posix_spawn_file_actions_t* actions) {
        return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
    });
}

// A pidfd turns readable when the process ends.
ExitWatch::ExitWatch(Pid child) : child_(child) {
    read_ = Fd{static_cast<int>(::syscall(SYS_pidfd_open, child, 0))};
    if (!read_.valid()) error_ = errno;
}

ExitWatch::~ExitWatch() = default;

// A readable pidfd means the end itself.
bool ExitWatch::ended() noexcept { return true; }  // NOLINT(readability-convert-member-functions-to-static)

void SigpipeBlock::consume_raised() const noexcept {
    if (was_pending_) return;
    sigset_t pipe_set;
    ::sigemptyset(&pipe_set);
    ::sigaddset(&pipe_set, SIGPIPE);
    const timespec no_wait{};
    retry([&] { return ::sigtimedwait(&pipe_set, nullptr, &no_wait); });
}

bool finds_escaped_processes() noexcept { return true; }

void become_subreaper() noexcept {
    static std::once_flag once;
    // Refused only by kernels older than 3.4; then strays go to init as before.
    std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

namespace {

// A whole small /proc file; empty when it cannot be read (the process has
// gone, or is a zombie).
std::string read_proc(const std::string& path) {
    std::string bytes;
    const Fd fd{retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); })};
    if (!fd.valid()) return bytes;
    char buffer[4096];
    for (;;) {
        const long n = read_some(fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > (1u << 20)) break;  // an environment is never this large; stop reading
    }
    return bytes;
}

Pid parent_of(Pid pid) {
    const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid ...": comm may hold anything, so look after its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    // A field the kernel wrote; one that does not scan reads as no parent.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;  // NOLINT(cert-err34-c)
    return ppid;
}

// Whether `process`, a /proc/PID directory, holds one of `pipes` open.
bool holds_any(const std::filesystem::path& process, const std::vector<std::uint64_t>& pipes) {
    std::error_code ec;
    for (std::filesystem::directory_iterator fd(process / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
        for (const std::uint64_t inode : pipes)
            if (target == "pipe:[" + std::to_string(inode) + "]") return true;
    }
    return false;
}

}  // namespace

// Linux keeps children per thread, and orphans handed to a subreaper go to one
// of its threads: so every thread's list.
std::optional<std::vector<Pid>> children() {
    std::vector<Pid> pids;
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
                pids.push_back(static_cast<Pid>(value));
                value = 0;
                digits = false;
            }
        }
        if (digits) pids.push_back(static_cast<Pid>(value));
    }
    ::closedir(tasks);
    return pids;
}

bool runs_in(Pid pid, const std::string& home) {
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

// Found by the pipes' identity, which no other run shares.
bool end_pipe_holders(const std::vector<std::uint64_t>& pipes) {
    const Pid self = ::getpid();
    std::error_code ec;
    for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string name = proc->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<Pid>(std::stol(name));
        if (pid == self || !holds_any(proc->path(), pipes)) continue;
        ::kill(pid, SIGKILL);
        if (parent_of(pid) == self) reap(pid);
    }
    return true;
}

}  // namespace os
