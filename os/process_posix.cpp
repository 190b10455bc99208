// POSIX.1-2017, as macOS offers it too: no pipe2, no way to close every other
// descriptor in the child, no pidfd, no subreaper, no /proc.
//
// Close-on-exec without pipe2: a pipe is made and marked under the spawn lock,
// and every spawn holds it, so no child starts between the two steps. With all
// our descriptors close-on-exec (open with O_CLOEXEC everywhere, pipes under
// the lock, and those we inherited marked once), the child gets its three
// pipes and nothing else.
//
// A child's end is seen through SIGCHLD: the handler writes a byte into the
// pipe of every watch alive, and a watch that wakes asks waitid about its own
// child without reaping it. One SIGCHLD may stand for the ends of many children.
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/strays.hpp"

#include "os/spawn_common.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace os {
namespace {

std::mutex& spawn_lock() {
    static std::mutex lock;
    return lock;
}

int make_pipe_locked(Pipe& pipe) {
    int fds[2];
    if (::pipe(fds) != 0) return errno;
    pipe.read = Fd{fds[0]};
    pipe.write = Fd{fds[1]};
    if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) return errno;
    return 0;
}

void mark_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Descriptors we were started with and that lack close-on-exec get it, once,
// before the first spawn. Where /dev/fd lists the open descriptors (macOS, the
// BSDs, Linux) only those are looked at; elsewhere every number below the
// limit is, up to 65536: nothing hands a program more. (With the limit at
// tens of thousands, as on many Linux machines, the listing saves as many
// system calls per run.)
void mark_inherited_close_on_exec() {
    const int listing = ::open("/dev/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* const open_fds = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        while (const dirent* entry = ::readdir(open_fds)) {
            int fd = 0;
            const char* digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9' && fd < 65536; ++digit) fd = fd * 10 + (*digit - '0');
            if (*digit == '\0' && digit != entry->d_name && fd > 2 && fd != listing) mark_close_on_exec(fd);
        }
        ::closedir(open_fds);
        return;
    }
    if (listing >= 0) ::close(listing);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int last = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    for (int fd = 3; fd < last; ++fd) mark_close_on_exec(fd);
}

}  // namespace

int make_pipe(Pipe& pipe) {
    const std::lock_guard held(spawn_lock());
    return make_pipe_locked(pipe);
}

int spawn(const ChildSetup& setup, Pid& pid) {
    const std::lock_guard held(spawn_lock());
    static bool marked = false;
    if (!marked) {
        mark_inherited_close_on_exec();
        marked = true;
    }
    return detail::spawn_with(setup, pid, nullptr);
}

namespace {

// The write ends of the watches alive now, for the SIGCHLD handler: a slot
// holds a descriptor plus one, or 0 when free. Fixed, so that the handler needs
// no lock.
constexpr std::size_t most_watches = 1024;
std::array<std::atomic<int>, most_watches> watch_fds{};
// Handlers running now: a slot's descriptor is closed only once none is.
std::atomic<int> handlers_running{0};

// Writes a byte into every watch; a full pipe already holds a wake-up.
void on_sigchld(int) {
    const int saved_errno = errno;
    handlers_running.fetch_add(1);
    const char byte = 0;
    for (const auto& slot : watch_fds)
        if (const int fd = slot.load() - 1; fd >= 0) (void)::write(fd, &byte, 1);
    handlers_running.fetch_sub(1);
    errno = saved_errno;
}

// Installed on first use and kept: 0 or errno.
int install_sigchld_handler() {
    static const int error = [] {
        struct sigaction action {};
        action.sa_handler = on_sigchld;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        return ::sigaction(SIGCHLD, &action, nullptr) == 0 ? 0 : errno;
    }();
    return error;
}

}  // namespace

// The child, and the write end of the pipe behind fd() that the SIGCHLD
// handler writes into.
struct ExitWatch::State {
    Pid child = 0;
    Fd write;
};

ExitWatch::ExitWatch(Pid child) : state_(std::make_unique<State>()) {
    state_->child = child;
    error_ = install_sigchld_handler();
    Pipe pipe;
    if (error_ == 0) error_ = make_pipe(pipe);
    if (error_ == 0) error_ = set_nonblocking(pipe.read.get());
    if (error_ == 0) error_ = set_nonblocking(pipe.write.get());
    if (error_ != 0) return;
    read_ = std::move(pipe.read);
    Fd& write = state_->write;
    write = std::move(pipe.write);
    bool placed = false;
    for (auto& slot : watch_fds) {
        int free = 0;
        if (slot.compare_exchange_strong(free, write.get() + 1)) {
            placed = true;
            break;
        }
    }
    if (!placed) {
        error_ = EMFILE;
        write.reset();
        return;
    }
    // The child may have ended before we listened: look once at the start.
    const char byte = 0;
    (void)::write(write.get(), &byte, 1);
}

ExitWatch::~ExitWatch() {
    const Fd& write = state_->write;
    if (!write.valid()) return;
    for (auto& slot : watch_fds) {
        int mine = write.get() + 1;
        if (slot.compare_exchange_strong(mine, 0)) break;
    }
    // A handler that read the slot before it was cleared may still write.
    while (handlers_running.load() != 0) std::this_thread::yield();
}

bool ExitWatch::ended() noexcept {
    // Emptied first, then asked: an end after the question wakes us again.
    char bytes[64];
    while (read_some(read_.get(), bytes, sizeof bytes) > 0) {
    }
    const Pid child = state_->child;
    siginfo_t info{};
    const int rc = retry([&] { return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT); });
    // ECHILD: someone reaped it already (the interrupt path), so it has ended.
    if (rc != 0) return errno == ECHILD;
    return info.si_pid == child;
}

void SigpipeBlock::consume_raised() const noexcept {
    if (was_pending_) return;
    // POSIX sends the SIGPIPE of a failed write to the writing thread, where it
    // is blocked: pending, so sigwait returns at once. Asked first all the same,
    // so that a SIGPIPE some other thread took can never hold us.
    sigset_t pending;
    ::sigemptyset(&pending);
    if (::sigpending(&pending) != 0 || ::sigismember(&pending, SIGPIPE) != 1) return;
    int taken = 0;
    (void)::sigwait(&detail::sigpipe_set(), &taken);
}

bool finds_escaped_processes() noexcept { return false; }

void become_subreaper() noexcept {}

std::optional<std::vector<Pid>> children() { return std::nullopt; }

bool runs_in(Pid, const std::string&) { return false; }

std::optional<ProcessInfo> process_info(Pid) { return std::nullopt; }

std::uint64_t born_clock_now() noexcept { return 0; }

std::optional<std::vector<Pid>> children_of(Pid) { return std::nullopt; }

std::optional<std::vector<Pid>> orphans() { return std::nullopt; }

std::string command_line(Pid) { return {}; }

bool stop_seen(const ProcessInfo&) noexcept { return false; }

bool kill_seen(const ProcessInfo&) noexcept { return false; }

bool descends_from_us(Pid) { return false; }

PipeHolders end_pipe_holders(const std::vector<std::uint64_t>&) { return {}; }

}  // namespace os
