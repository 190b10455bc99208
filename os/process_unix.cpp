// What both platforms do alike: POSIX calls only.
#include "os/environment.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/strays.hpp"

#include "os/spawn_common.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static_assert(sizeof(pid_t) == sizeof(os::Pid), "os::Pid holds a pid_t");

// POSIX leaves declaring environ to the program.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace os {

std::vector<std::string> environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

bool same_variable(std::string_view a, std::string_view b) { return a == b; }

int set_nonblocking(int fd) noexcept {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
    return 0;
}

// FIONREAD counts them from either end on Linux, macOS and the BSDs.
std::size_t pipe_backlog(int fd) noexcept {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

namespace detail {
namespace {

class SpawnActions {
public:
    SpawnActions() : rc_(::posix_spawn_file_actions_init(&actions_)) {}
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (rc_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    }
    int rc() const noexcept { return rc_; }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int rc_;
};

class SpawnAttributes {
public:
    SpawnAttributes() : rc_(::posix_spawnattr_init(&attributes_)) {}
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (rc_ == 0) ::posix_spawnattr_destroy(&attributes_);
    }
    int rc() const noexcept { return rc_; }
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    int rc_;
};

}  // namespace

int spawn_with(const ChildSetup& setup, Pid& pid, int (*more)(posix_spawn_file_actions_t*)) {
    SpawnActions actions;
    SpawnAttributes attributes;
    int rc = actions.rc() != 0 ? actions.rc() : attributes.rc();
    // dup2 clears close-on-exec on the copies; glibc (>= 2.29, here 2.36) does so
    // even when a pipe end already has the number 0, 1 or 2.
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), setup.in, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), setup.out, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), setup.err, 2);
    if (rc == 0 && more != nullptr) rc = more(actions.get());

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
    if (rc != 0) return rc;

    pid_t child = -1;
    // posix_spawn reports the error as its result, errno is not set.
    rc = ::posix_spawn(&child, setup.program, actions.get(), attributes.get(), setup.argv, setup.envp);
    if (rc == 0) pid = child;
    return rc;
}

const sigset_t& sigpipe_set() noexcept {
    static const sigset_t set = [] {
        sigset_t pipe_set;
        ::sigemptyset(&pipe_set);
        ::sigaddset(&pipe_set, SIGPIPE);
        return pipe_set;
    }();
    return set;
}

}  // namespace detail

SigpipeBlock::SigpipeBlock() noexcept {
    sigset_t pending;
    ::sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    sigset_t saved;
    ::sigemptyset(&saved);
    ::pthread_sigmask(SIG_BLOCK, &detail::sigpipe_set(), &saved);
    was_blocked_ = ::sigismember(&saved, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    if (was_blocked_) return;
    ::pthread_sigmask(SIG_UNBLOCK, &detail::sigpipe_set(), nullptr);
}

void kill_group(Pid group) noexcept { ::kill(-group, SIGKILL); }

void kill_process(Pid pid) noexcept { ::kill(pid, SIGKILL); }

Pid group_of(Pid pid) noexcept { return ::getpgid(pid); }

bool group_alive(Pid group) noexcept { return ::kill(-group, 0) == 0; }

ExitStatus reap(Pid pid) noexcept {
    siginfo_t info{};
    if (retry([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED); }) != 0) return {};
    if (info.si_code == CLD_EXITED) return {true, info.si_status, 0};
    return {false, -1, info.si_status};
}

void reap_group(Pid group) noexcept {
    for (int tries = 0; tries < 1000 && group_alive(group); ++tries) {
        const pid_t reaped = ::waitpid(-group, nullptr, WNOHANG);
        if (reaped > 0) continue;
        // Without a subreaper, members that are not our children are init's.
        if (reaped < 0 && errno == ECHILD && !finds_escaped_processes()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Pid reap_any() noexcept {
    return retry([] { return ::waitpid(-1, nullptr, WNOHANG); });
}

std::uint64_t pipe_id(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace os
