#pragma once
// Processes that left a child's group: taking in the orphans of our children,
// listing processes and what they run in, ending one that is still the process
// we saw, and the holders of a child's pipes.
//
// Three implementations: linux (subreaper, /proc), posix (which can see none
// of this: what it cannot do is said where it is asked for) and windows (the
// suite's own job and the jobs of its tove runs).

#include "os/process.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace os {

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
