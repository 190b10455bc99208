#pragma once
// Child processes: pipes, spawning a child with exactly its three pipes in a
// process group of its own, its exit as an event of the caller's poll loop,
// ending the group and reaping it, and finding processes that left it.
//
// Three implementations: linux (pidfd, pipe2, closing every other descriptor
// in the child, subreaper, /proc), posix (what POSIX.1-2017 and macOS both
// offer) and windows (a job object stands for the group; process_windows.cpp).
// What posix cannot do is said where it is asked for.

#include "os/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

using Pid = int;

struct Pipe {
    Fd read;
    Fd write;
};

// A pipe whose ends no child spawned by another thread can inherit. 0 or errno.
int make_pipe(Pipe& pipe);

// 0 or errno.
int set_nonblocking(int fd) noexcept;

// Bytes sitting in the pipe `fd` is an end of, that nobody has taken out.
std::size_t pipe_backlog(int fd) noexcept;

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

private:
    // The linux implementation watches through read_ (a pidfd) alone.
    [[maybe_unused]] Pid child_;
    Fd read_;
    Fd write_;
    int error_ = 0;
};

// Blocks SIGPIPE in this thread while it lives, so that a write into a pipe
// whose reader has gone fails with EPIPE instead of ending the process.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock();
    // After a write failed with EPIPE: takes the SIGPIPE it raised off this
    // thread, unless one was pending before the block began.
    void consume_raised() const noexcept;

private:
    bool was_blocked_ = false;
    bool was_pending_ = false;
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

// Whether this platform finds processes that left a child's group: linux
// does (subreaper and /proc); posix cannot without /proc, and a process that
// left the group and closed its pipes runs on.
bool finds_escaped_processes() noexcept;

// Makes this process the subreaper of everything it starts (once; later calls
// do nothing), so orphans of its children come back to it. Nothing on posix;
// on Windows this process enters a kill-on-close job of its own, which holds
// whatever is started as its child, whoever starts it.
void become_subreaper() noexcept;

// This process's children, from every thread; nullopt where they cannot be
// listed (posix). On Windows: every process of its job but itself.
std::optional<std::vector<Pid>> children();

// Whether `pid` runs with HOME set to `home`, or with its working directory
// inside it. Always false where that cannot be seen (posix). On Windows, where
// it is not seen either, true for every process of this process's job that no
// tove run's job holds: such a process was started as this one's child by a
// tove, which case's cannot be told, so it counts as a stray of every home.
bool runs_in(Pid pid, const std::string& home);

// This process's environment, "NAME=value" each, in UTF-8.
std::vector<std::string> environment();

// Whether two variable names name the same variable: byte for byte on Unix,
// case ignored on Windows.
bool same_variable(std::string_view a, std::string_view b);

// The identity of a pipe, the same from either end.
std::uint64_t pipe_id(int fd) noexcept;

// A process as the system shows it at one moment.
struct ProcessInfo {
    Pid pid = 0;
    Pid parent = 0;
    Pid group = 0;
    // When it started, in the kernel's clock ticks since boot: a process is
    // never born before its parent, and (pid, born) names one process for good.
    std::uint64_t born = 0;
    bool ended = false;    // a zombie, not reaped yet
    bool stopped = false;  // stopped by a signal
};

// nullopt when it has gone, or where this platform cannot tell (posix).
std::optional<ProcessInfo> process_info(Pid pid);

// Now, on the clock of ProcessInfo::born, rounded up; 0 where there is none.
std::uint64_t born_clock_now() noexcept;

// The children of `pid`, from every thread of it; nullopt where they cannot
// be listed (posix).
std::optional<std::vector<Pid>> children_of(Pid pid);

// Where the orphans of our children come to us (see become_subreaper): the
// children of our main thread. nullopt where they cannot be listed (posix).
std::optional<std::vector<Pid>> orphans();

// Its arguments joined by spaces, as the system shows them; empty where they
// cannot be read.
std::string command_line(Pid pid);

// Sends SIGSTOP (stop) or SIGKILL to the process `seen` describes, if it is
// still that very process: it is looked at again through a handle that pins
// it, so a pid reused in between is never hit. False when it has gone.
bool stop_seen(const ProcessInfo& seen) noexcept;
bool kill_seen(const ProcessInfo& seen) noexcept;

// Whether `pid` descends from this process (through parents as they are now).
bool descends_from_us(Pid pid);

struct PipeHolder {
    Pid pid = 0;
    std::string command_line;
    bool ended = false;  // killed: it descends from us; others are only named
};

struct PipeHolders {
    bool looked = false;  // false where holders cannot be found (posix)
    std::vector<PipeHolder> holders;
    // Processes descended from us whose descriptors cannot be read (not
    // dumpable, and we lack the privilege to look): any of them may hold one.
    std::size_t unseen = 0;
};

// Finds the processes outside our own that hold one of `pipes` open (they left
// a child's group and would hold its output open for ever), kills those that
// descend from us and reaps those that are our children. Whoever else holds one
// is named and left alone.
PipeHolders end_pipe_holders(const std::vector<std::uint64_t>& pipes);

}  // namespace os
