// Linux (5.3 or later, glibc 2.34 or later): pipe2, closing every other
// descriptor in the child, pidfd, the child subreaper and /proc.
#include "os/environment.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/strays.hpp"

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
struct ExitWatch::State {};

ExitWatch::ExitWatch(Pid child) {
    read_ = Fd{static_cast<int>(::syscall(SYS_pidfd_open, child, 0))};
    if (!read_.valid()) error_ = errno;
}

ExitWatch::~ExitWatch() = default;

// A readable pidfd means the end itself.
bool ExitWatch::ended() noexcept { return true; }  // NOLINT(readability-convert-member-functions-to-static)

void SigpipeBlock::consume_raised() const noexcept {
    if (was_pending_) return;
    const timespec no_wait{};
    retry([&] { return ::sigtimedwait(&detail::sigpipe_set(), nullptr, &no_wait); });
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

std::string proc_path(Pid pid, std::string_view leaf) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The pids a /proc children file lists, appended to `pids`.
void append_pids(const std::string& list, std::vector<Pid>& pids) {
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

// Every thread's children of the process whose /proc directory is `process`.
std::vector<Pid> children_in(const std::string& process) {
    std::vector<Pid> pids;
    DIR* tasks = ::opendir((process + "/task").c_str());
    if (tasks == nullptr) return pids;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        append_pids(read_proc(process + "/task/" + task->d_name + "/children"), pids);
    }
    ::closedir(tasks);
    return pids;
}

enum class Holds { no, yes, unreadable };

// Whether `process`, a /proc/PID directory, holds one of `pipes` open.
Holds holds_any(const std::filesystem::path& process, const std::vector<std::uint64_t>& pipes) {
    std::error_code ec;
    std::filesystem::directory_iterator fd(process / "fd", ec);
    // Not dumpable, and we may not look: it may hold anything.
    if (ec)
        return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ? Holds::unreadable
                                                                                              : Holds::no;
    for (const std::filesystem::directory_iterator end; !ec && fd != end; fd.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
        for (const std::uint64_t inode : pipes)
            if (target == "pipe:[" + std::to_string(inode) + "]") return Holds::yes;
    }
    return Holds::no;
}

bool signal_seen(const ProcessInfo& seen, int signal) noexcept {
    try {
        // The pidfd pins the process it was opened for; if that one still has
        // the birth we saw, it is the one we saw.
        const Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0))};
        if (!pidfd.valid()) return false;
        const auto now = process_info(seen.pid);
        if (!now || now->born != seen.born) return false;
        return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Linux keeps children per thread, and orphans handed to a subreaper go to one
// of its threads: so every thread's list.
std::optional<std::vector<Pid>> children() { return children_in("/proc/self"); }

std::optional<std::vector<Pid>> children_of(Pid pid) { return children_in("/proc/" + std::to_string(pid)); }

// An orphan goes to the first live thread of its subreaper (the kernel's
// find_new_reaper and find_alive_thread), and threads are listed with the main
// one first: so while our main thread lives, every orphan is its child.
std::optional<std::vector<Pid>> orphans() {
    const Pid self = ::getpid();
    std::vector<Pid> pids;
    append_pids(read_proc("/proc/self/task/" + std::to_string(self) + "/children"), pids);
    return pids;
}

// "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
// cmajflt utime stime cutime cstime priority nice num_threads itrealvalue
// starttime ..." (proc(5)); comm may hold anything, so read after its last ')'.
std::optional<ProcessInfo> process_info(Pid pid) {
    const std::string stat = read_proc(proc_path(pid, "stat"));
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    while (!rest.empty() && fields.size() < 20) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // fields[0] is field 3 (state), so field N is fields[N - 3].
    if (fields.size() < 20) return std::nullopt;
    const auto number = [](std::string_view text) {
        std::uint64_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return value;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    };
    ProcessInfo info;
    info.pid = pid;
    info.ended = fields[0] == "Z" || fields[0] == "X";
    info.stopped = fields[0] == "T" || fields[0] == "t";
    info.parent = static_cast<Pid>(number(fields[1]));
    info.group = static_cast<Pid>(number(fields[2]));
    info.born = number(fields[19]);
    return info;
}

// The kernel stamps a process with CLOCK_BOOTTIME at its fork and shows it
// divided down to clock ticks (proc(5), starttime).
std::uint64_t born_clock_now() noexcept {
    timespec now{};
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    const auto nanoseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    const std::uint64_t per_tick = 1'000'000'000u / static_cast<std::uint64_t>(ticks_per_second);
    return (nanoseconds + per_tick - 1) / per_tick;
}

std::string command_line(Pid pid) {
    std::string line = read_proc(proc_path(pid, "cmdline"));
    constexpr std::size_t shown = 1024;
    const bool cut = line.size() > shown;
    if (cut) line.resize(shown);
    while (!line.empty() && line.back() == '\0') line.pop_back();
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (cut) line += " ...";
    return line;
}

bool stop_seen(const ProcessInfo& seen) noexcept { return signal_seen(seen, SIGSTOP); }

bool kill_seen(const ProcessInfo& seen) noexcept { return signal_seen(seen, SIGKILL); }

bool descends_from_us(Pid pid) {
    const Pid self = ::getpid();
    for (int hops = 0; hops < 256 && pid > 1; ++hops) {
        const auto info = process_info(pid);
        if (!info) return false;
        if (info->parent == self) return true;
        pid = info->parent;
    }
    return false;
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
PipeHolders end_pipe_holders(const std::vector<std::uint64_t>& pipes) {
    PipeHolders found;
    found.looked = true;
    const Pid self = ::getpid();
    std::error_code ec;
    for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string name = proc->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<Pid>(std::stol(name));
        if (pid == self) continue;
        const Holds holds = holds_any(proc->path(), pipes);
        if (holds == Holds::no) continue;
        const bool ours = descends_from_us(pid);
        if (holds == Holds::unreadable) {
            if (ours) ++found.unseen;
            continue;
        }
        PipeHolder holder{pid, command_line(pid), false};
        if (ours) {
            if (const auto info = process_info(pid); info && kill_seen(*info)) {
                holder.ended = true;
                if (info->parent == self) reap(pid);
            }
        }
        found.holders.push_back(std::move(holder));
    }
    return found;
}

}  // namespace os
