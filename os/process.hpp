#pragma once
// Child processes: spawning a child with exactly its three pipes in a process
// group of its own, its exit as an event of the caller's poll loop, ending the
// group and reaping it. Finding processes that left it is os/strays.hpp.
//
// Three implementations: linux (pidfd, closing every other descriptor in the
// child), posix (what POSIX.1-2017 and macOS both offer) and windows (a job
// object stands for the group; process_windows.cpp).

#include "os/fd.hpp"

#include <memory>

namespace os {

using Pid = int;

struct ChildSetup {
    const char* program;  // absolute path, run as is
    char* const* argv;    // null-terminated
    char* const* envp;    // null-terminated
    int in;               // become the child's 0, 1 and 2
    int out;
    int err;
};

// Starts the child: no shell, no search of PATH, a process group of its own,
// no signal blocked or ignored, and no descriptor of ours but the three.
// 0 or the error (posix_spawn's result, or errno).
int spawn(const ChildSetup& setup, Pid& pid);

// The end of a child, as a descriptor for the caller's poll loop. Made right
// after the spawn, before the child is reaped.
class ExitWatch {
public:
    explicit ExitWatch(Pid child);
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    ~ExitWatch();

    int error() const noexcept { return error_; }  // 0, or why the child cannot be watched
    // Readable (POLLIN) when the child may have ended.
    int fd() const noexcept { return read_.get(); }
    // After fd() was readable: whether the child has ended. It stays unreaped,
    // so its pid still names its group and nobody else.
    bool ended() noexcept;

    struct State;  // what the implementation keeps beside fd(): none on linux

private:
    Fd read_;
    int error_ = 0;
    std::unique_ptr<State> state_;
};

struct ExitStatus {
    bool exited = false;  // false: ended by a signal (or not known)
    int code = -1;        // when exited
    int signal = 0;       // when not exited
};

void kill_group(Pid group) noexcept;
void kill_process(Pid pid) noexcept;
// The group `pid` is in; -1 when it has gone.
Pid group_of(Pid pid) noexcept;
// Whether any process of the group is left (a zombie counts).
bool group_alive(Pid group) noexcept;
// Waits for our child `pid` to end and reaps it.
ExitStatus reap(Pid pid) noexcept;
// Reaps members of `group` that are our children as they end. Bounded, so a
// process stuck in the kernel cannot hold the caller; one whose parent is not
// us is left to that parent.
void reap_group(Pid group) noexcept;
// Reaps one ended child of ours: its pid, 0 when none has ended, -1 when we
// have none.
Pid reap_any() noexcept;

}  // namespace os
