#include "driver/process.hpp"

#include "live/registry.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves declaring environ to the program; glibc declares it too, but only
// under _GNU_SOURCE, which g++ happens to define.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace driver {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

[[noreturn]] void fail(ProcessStage stage, int error, const std::string& what) {
    throw ProcessError(stage, std::error_code(error, std::generic_category()), what);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    // Not retried on EINTR: Linux has released the descriptor by then, and a
    // second close could hit one another thread has just opened.
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// pipe2 with O_CLOEXEC, never pipe + fcntl: in the gap between the two, a child
// spawned by another case's thread would inherit this pipe and hold it open.
Pipe make_pipe(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(ProcessStage::spawn, errno, "cannot create a pipe for " + program);
    return {Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() {
        if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0)
            fail(ProcessStage::spawn, rc, "cannot prepare the spawn");
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0)
            fail(ProcessStage::spawn, rc, "cannot prepare the spawn");
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// A started child and its process group, until both are reaped. However we
// leave (returned, a failed read, the time limit), the whole group is killed
// first: nothing may keep running in a sandbox that is about to be removed,
// and no zombie may stay behind.
class Child {
public:
    Child(pid_t pid, Fd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { finish(); }

    pid_t pid() const noexcept { return pid_; }
    int pidfd() const noexcept { return pidfd_.get(); }

    // The leader has ended but is not reaped, so its pid still names the group
    // and nobody else's: kill whatever the group still holds.
    void kill_group() const noexcept { ::kill(-pid_, SIGKILL); }

    // Kills the group, reaps the leader and then the members that came to us
    // when their parents died. Returns the leader's end; idempotent.
    siginfo_t finish() noexcept {
        if (pid_ <= 0) return status_;
        kill_group();
        // Off the registry while the zombie leader still pins the group's id.
        live::remove_group(pid_);
        while (::waitid(P_PID, static_cast<id_t>(pid_), &status_, WEXITED) < 0 && errno == EINTR) {
        }
        // Members killed above are reaped as they come to us; one whose parent
        // is not ours is left to that parent. Bounded, so a process stuck in the
        // kernel cannot hold the run.
        for (int tries = 0; tries < 1000 && ::kill(-pid_, 0) == 0; ++tries) {
            if (::waitpid(-pid_, nullptr, WNOHANG) > 0) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pid_ = -1;
        pidfd_.reset();
        return status_;
    }

private:
    pid_t pid_;
    Fd pidfd_;
    siginfo_t status_{};
};

// Blocks SIGPIPE in this thread while we write to the child, so that a child
// that has gone turns our write into EPIPE instead of ending the whole suite.
// The SIGPIPE that the failed write still raises stays pending on this thread;
// it is taken off before the mask is restored, unless one was pending already.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept {
        ::sigemptyset(&pipe_set_);
        ::sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        ::sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &saved_);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

    void consume_raised() noexcept {
        if (was_pending_) return;
        const timespec no_wait{};
        while (::sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }

private:
    sigset_t pipe_set_;
    sigset_t saved_;
    bool was_pending_ = false;
};

// Milliseconds left for poll, rounded up so that we never wake just before the
// deadline and spin; -1 (no limit) without a deadline, 0 once it has passed.
int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

Deadline earliest(const Deadline& a, const Deadline& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Ours, with each of `overrides` replacing any entry of the same name or added
// at the end in order; a later override of the same name wins. Built anew for
// every run: the suite never changes its own environment.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& [name, value] : overrides) {
        auto same = std::find_if(settings.begin(), settings.end(), [&](const auto& s) { return s.first == name; });
        if (same != settings.end())
            same->second = value;
        else
            settings.emplace_back(name, value);
    }
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced =
            std::any_of(settings.begin(), settings.end(), [&](const auto& s) { return s.first == name; });
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

pid_t spawn(const Command& command, const std::string& program, Pipe& in, Pipe& out, Pipe& err) {
    SpawnActions actions;
    SpawnAttributes attributes;
    int rc = 0;
    // dup2 clears close-on-exec on the copies; glibc (>= 2.29, here 2.36) does so
    // even when a pipe end already has the number 0, 1 or 2.
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
    // Our own pipes are close-on-exec; this also keeps out anything we inherited
    // without it (glibc >= 2.34).
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    // Start clean whatever the suite did to its own signals: nothing blocked,
    // nothing ignored (an ignored SIGPIPE would survive the exec).
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // A process group of its own, so that the run can end everything it started.
    const int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    if (rc == 0) rc = ::posix_spawnattr_setflags(attributes.get(), static_cast<short>(flags));
    if (rc != 0) fail(ProcessStage::spawn, rc, "cannot prepare the spawn of " + program);

    std::vector<std::string> argv_strings;
    argv_strings.reserve(command.args.size() + 1);
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = child_environment(command.env);
    const std::vector<char*> argv = pointers(argv_strings);
    const std::vector<char*> envp = pointers(env_strings);

    pid_t pid = -1;
    // posix_spawn reports the error as its result, errno is not set.
    rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) fail(ProcessStage::spawn, rc, "cannot spawn " + program);
    return pid;
}

// Bytes sitting in a pipe that nobody took out; FIONREAD counts them from
// either end on Linux.
std::size_t pipe_backlog(int fd) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

void set_nonblocking(int fd, const std::string& program) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        fail(ProcessStage::spawn, errno, "cannot prepare the pipes of " + program);
}

pid_t parent_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[1024];
    ssize_t n = -1;
    do {
        n = ::read(fd, stat, sizeof stat - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 0;
    stat[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold anything, so look after its last ')'.
    const char* close = std::strrchr(stat, ')');
    if (close == nullptr) return 0;
    char state = 0;
    int ppid = 0;
    // A field the kernel wrote; one that does not scan reads as no parent.
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;  // NOLINT(cert-err34-c)
    return static_cast<pid_t>(ppid);
}

// Whether `process`, a /proc/PID directory, holds one of `pipes` open.
bool holds_any(const std::filesystem::path& process, const std::vector<ino_t>& pipes) {
    std::error_code ec;
    for (std::filesystem::directory_iterator fd(process / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
        for (const ino_t inode : pipes)
            if (target == "pipe:[" + std::to_string(inode) + "]") return true;
    }
    return false;
}

// Processes that left the run's group (setsid) but still hold its output pipes
// open, so that the drain would never end: found by the pipes' identity, which
// no other run shares, killed, and reaped when they have come to us.
void end_pipe_holders(const std::vector<ino_t>& pipes) {
    const pid_t self = ::getpid();
    std::error_code ec;
    for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string name = proc->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid == self || !holds_any(proc->path(), pipes)) continue;
        ::kill(pid, SIGKILL);
        if (parent_of(pid) == self) {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
            }
        }
    }
}

// The state of one run: what is left to write, which pipes are open, what has
// been read, whether the child has ended.
class Run {
public:
    Run(const std::string& program, std::string_view input, const RunLimits& limits, Child& child, Fd& in, Fd& out,
        Fd& err)
        : program_(program), input_(input), limits_(limits), child_(child), in_(in), out_(out), err_(err) {
        if (limits.time_limit) deadline_.emplace(Clock::now() + *limits.time_limit);
        if (input_.empty()) in_.reset();
    }

    RunRecord go() {
        // Held for the whole loop: a write into a pipe whose reader has gone
        // must come back as EPIPE, not end the suite.
        SigpipeBlock block;
        std::vector<ino_t> pipe_inodes;
        for (const Fd* fd : {&out_, &err_}) {
            struct stat st {};
            if (::fstat(fd->get(), &st) == 0) pipe_inodes.push_back(st.st_ino);
        }
        std::vector<char> buffer(std::size_t{64} * 1024);
        for (;;) {
            if (exited_ && out_.get() < 0 && err_.get() < 0) break;
            // Entries with a negative descriptor are skipped by poll.
            std::array<pollfd, 4> fds{{{in_.get(), POLLOUT, 0},
                                       {out_.get(), POLLIN, 0},
                                       {err_.get(), POLLIN, 0},
                                       {exited_ ? -1 : child_.pidfd(), POLLIN, 0}}};
            const Deadline wake = earliest(deadline_, strays_check_);
            const int ready = ::poll(fds.data(), fds.size(), poll_timeout(wake));
            if (ready < 0) {
                if (errno == EINTR) continue;
                fail(ProcessStage::read, errno, "cannot read the output of " + program_);
            }
            if (passed(deadline_)) {
                fail(ProcessStage::timeout, ETIMEDOUT,
                     "cannot finish " + program_ + " within " + std::to_string(limits_.time_limit->count()) + " ms");
            }
            if (ready == 0) {
                if (passed(strays_check_)) {
                    end_pipe_holders(pipe_inodes);
                    strays_check_.emplace(Clock::now() + strays_grace);
                }
                continue;
            }
            if (fds[0].revents != 0) write_some(block);
            if (fds[1].revents != 0) read_some(out_, record_.stdout_bytes, record_.stdout_cut, buffer);
            if (fds[2].revents != 0) read_some(err_, record_.stderr_bytes, record_.stderr_cut, buffer);
            if (fds[3].revents != 0) ended();
        }
        const siginfo_t status = child_.finish();
        if (status.si_code == CLD_EXITED) {
            record_.exit_code = status.si_status;
        } else {
            record_.exit_code = -1;
            record_.term_signal = status.si_status;
        }
        return std::move(record_);
    }

private:
    // Processes that left the group may hold the output pipes after the group
    // is gone; they are looked for only once the pipes stay open this long
    // after the end, which never happens with a tove that leaves nothing behind.
    static constexpr std::chrono::milliseconds strays_grace{100};

    void write_some(SigpipeBlock& block) {
        if (in_.get() < 0) return;
        const ssize_t n = ::write(in_.get(), input_.data() + written_, input_.size() - written_);
        if (n >= 0) {
            written_ += static_cast<std::size_t>(n);
            if (written_ == input_.size()) in_.reset();  // the end of its input, right after the last byte
            return;
        }
        if (errno == EINTR || errno == EAGAIN) return;
        const int error = errno;
        if (error == EPIPE) {
            // It stopped reading: what it left is part of its record, and the
            // case judges it by what it did.
            block.consume_raised();
            stop_writing();
            return;
        }
        fail(ProcessStage::write, error, "cannot write the standard input of " + program_);
    }

    void stop_writing() {
        if (in_.get() < 0) return;
        record_.input_unread = input_.size() - written_ + pipe_backlog(in_.get());
        in_.reset();
    }

    void read_some(Fd& fd, std::string& kept, std::uint64_t& cut, std::vector<char>& buffer) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            const std::size_t room = kept.size() < limits_.kept_bytes ? limits_.kept_bytes - kept.size() : 0;
            const std::size_t keep = std::min(room, got);
            kept.append(buffer.data(), keep);
            cut += got - keep;
        } else if (n == 0) {
            fd.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
            fail(ProcessStage::read, errno, "cannot read the output of " + program_);
        }
    }

    // The leader has ended (not reaped yet). Whatever else of its group still
    // runs is killed now, and the drain goes on to the end of both pipes.
    void ended() {
        exited_ = true;
        child_.kill_group();
        stop_writing();
        strays_check_.emplace(Clock::now() + strays_grace);
    }

    const std::string& program_;
    std::string_view input_;
    const RunLimits& limits_;
    Child& child_;
    Fd& in_;
    Fd& out_;
    Fd& err_;
    Deadline deadline_;
    Deadline strays_check_;
    std::size_t written_ = 0;
    bool exited_ = false;
    RunRecord record_;
};

}  // namespace

RunRecord run_process(const Command& command, std::string_view input, const RunLimits& limits) {
    const std::string program = command.program.string();
    live::become_subreaper();

    Pipe in = make_pipe(program);
    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);
    set_nonblocking(in.write.get(), program);
    set_nonblocking(out.read.get(), program);
    set_nonblocking(err.read.get(), program);

    pid_t pid = -1;
    {
        // Started and registered as one step, so an interruption either comes
        // first (and nothing starts) or finds the group to kill.
        const auto held = live::hold();
        if (live::interrupted(held))
            fail(ProcessStage::spawn, EINTR, "cannot spawn " + program + ": the run is being interrupted");
        pid = spawn(command, program, in, out, err);
        live::add_group(pid, held);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int pidfd_error = errno;
    Child child(pid, Fd(pidfd));
    if (pidfd < 0) fail(ProcessStage::spawn, pidfd_error, "cannot watch " + program);
    in.read.reset();
    out.write.reset();
    err.write.reset();

    return Run(program, input, limits, child, in.write, out.read, err.read).go();
}

}  // namespace driver
