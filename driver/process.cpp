#include "driver/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
        if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0)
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
        if (int rc = ::posix_spawnattr_init(&attributes_); rc != 0)
            fail(ProcessStage::spawn, rc, "cannot prepare the spawn");
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// A started child that has not been reaped yet. Whatever way we leave before
// reaping it (a failed write, a failed read, the time limit), it is killed and
// reaped: nothing may keep running in a sandbox that is about to be removed,
// and no zombie may stay behind.
class Child {
public:
    Child(pid_t pid, bool own_group) noexcept : pid_(pid), own_group_(own_group) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid() const noexcept { return pid_; }
    // Reaped, or no longer ours to reap: the pid may already name another process.
    void release() noexcept { pid_ = -1; }

private:
    pid_t pid_;
    bool own_group_;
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

[[noreturn]] void time_out(const std::string& program, std::chrono::milliseconds limit) {
    fail(ProcessStage::timeout, ETIMEDOUT,
         "cannot finish " + program + " within " + std::to_string(limit.count()) + " ms");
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

pid_t spawn(const ProcessSpec& command, const std::string& program, bool own_group, Pipe& in, Pipe& out, Pipe& err) {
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
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    if (rc == 0 && own_group) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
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

// Waits until fd is ready for `events`; false when the deadline passed first.
bool wait_ready(int fd, short events, const Deadline& deadline, const std::string& program) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, poll_timeout(deadline));
        if (ready > 0) return true;
        if (ready == 0) {
            if (passed(deadline)) return false;
            continue;
        }
        if (errno != EINTR) fail(ProcessStage::write, errno, "cannot write the standard input of " + program);
    }
}

void write_input(Fd& fd, std::string_view input, const Deadline& deadline, const std::string& program,
                 std::chrono::milliseconds limit) {
    // Non-blocking on our end only, so that a child that never reads cannot
    // hold us past the deadline.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) < 0)
        fail(ProcessStage::write, errno, "cannot write the standard input of " + program);

    SigpipeBlock block;
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!wait_ready(fd.get(), POLLOUT, deadline, program)) time_out(program, limit);
            continue;
        }
        const int error = errno;
        if (error == EPIPE) block.consume_raised();
        fail(ProcessStage::write, error, "cannot write the standard input of " + program);
    }
}

// Both outputs at once: a child stalled on a full stderr pipe while we wait on
// stdout (or the reverse) would never finish.
void drain(Fd& out, Fd& err, ProcessResult& result, const Deadline& deadline, const std::string& program,
           std::chrono::milliseconds limit) {
    std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    const std::array<std::string*, 2> sinks{&result.stdout_bytes, &result.stderr_bytes};
    std::vector<char> buffer(64 * 1024);
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(ProcessStage::read, errno, "cannot read the output of " + program);
        }
        if (ready == 0) {
            if (passed(deadline)) time_out(program, limit);
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if ((fds[i].revents & POLLNVAL) != 0) fail(ProcessStage::read, EBADF, "cannot read the output of " + program);
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i].fd = -1;  // poll skips negative entries; the Fd closes it
            } else if (errno != EINTR && errno != EAGAIN) {
                fail(ProcessStage::read, errno, "cannot read the output of " + program);
            }
        }
    }
    out.reset();
    err.reset();
}

int wait_for(Child& child, const Deadline& deadline, const std::string& program, std::chrono::milliseconds limit) {
    int status = 0;
    if (!deadline) {
        while (::waitpid(child.pid(), &status, 0) < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            child.release();
            fail(ProcessStage::wait, error, "cannot wait for " + program);
        }
        child.release();
        return status;
    }
    // Both outputs are closed, so the child is about to end; only one that
    // closed them and carries on needs more than the first look.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t reaped = ::waitpid(child.pid(), &status, WNOHANG);
        if (reaped == child.pid()) break;
        if (reaped < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            child.release();
            fail(ProcessStage::wait, error, "cannot wait for " + program);
        }
        if (passed(deadline)) time_out(program, limit);
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - Clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    child.release();
    return status;
}

}  // namespace

ProcessResult run_process(const ProcessSpec& command, std::string_view input,
                          std::optional<std::chrono::milliseconds> timeout) {
    const std::string program = command.program.string();
    const auto limit = timeout.value_or(std::chrono::milliseconds::zero());
    Deadline deadline;
    if (timeout) deadline.emplace(Clock::now() + *timeout);

    Pipe in = make_pipe(program);
    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);
    // Its own process group only with a limit, so that the limit can take down
    // whatever the child started as well.
    Child child(spawn(command, program, timeout.has_value(), in, out, err), timeout.has_value());
    in.read.reset();
    out.write.reset();
    err.write.reset();

    ProcessResult result;
    if (!input.empty()) write_input(in.write, input, deadline, program, limit);
    in.write.reset();
    drain(out.read, err.read, result, deadline, program, limit);

    const int status = wait_for(child, deadline, program, limit);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = -1;
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace driver
