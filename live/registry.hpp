#pragma once
// The registry of what a run has started and not yet undone: the process group
// of every tove run in progress, and every sandbox home not yet removed. The
// driver and the fixtures register here; when the suite is interrupted,
// stop_runs() and interrupt(), which the suite's main hands the runner as its
// interrupt path, drain it (kill every group and every stray, remove every
// sandbox) before the suite dies. It also catches processes that left their tove's group
// (setsid) where the platform lets it (os::finds_escaped_processes): the suite
// is their subreaper, so they come back to it as children: each run's are
// ended as the run ends (end_left_behind), and what no run could place is told
// by the sandbox home it runs in (end_strays_in). A signal to the suite is
// traced to the run whose process sent it (signal_from).

#include "os/interrupt.hpp"
#include "os/process.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace live {

// The registry's lock. Making a sandbox and registering it happen under it, so
// the interrupt path never falls between the two.
std::unique_lock<std::mutex> lock_registry();

// True once the run is being interrupted: start nothing new.
bool interrupted(const std::unique_lock<std::mutex>& held);

// The start of a process group (its leader's pid) whose processes are to run
// now. The spawn itself happens outside the registry's lock, since the caller
// waits in it until the child has executed its program, and every other case
// would wait with it; instead the interrupt path waits for every start in
// progress to end before it kills the registered groups. So an interruption
// either comes first (refused(): start nothing) or finds the group to kill.
class GroupStart {
public:
    GroupStart();
    GroupStart(const GroupStart&) = delete;
    GroupStart& operator=(const GroupStart&) = delete;
    // Ends a start that started() did not: the spawn failed.
    ~GroupStart();

    // True when the run is being interrupted: the caller must start nothing.
    bool refused() const noexcept { return refused_; }
    // Registers the group just spawned, which ends the start.
    void started(os::Pid group);

private:
    bool refused_ = false;
    bool in_progress_ = false;
};

// Unregistered before the leader is reaped, so the number never names a group
// that someone else may own by then. Returns what was noted for the run while
// it was registered (signal_from), one line each.
std::vector<std::string> remove_group(os::Pid group) noexcept;

// A signal that arrived (os::InterruptWatch): true when a process of a
// registered tove run sent it, its leader or one in its group or below it;
// that run's notes then say so. False for anyone else, and for a sender that
// has already gone and cannot be told apart from a stranger.
bool signal_from(const os::SignalSent& sent) noexcept;

// A process that a tove run left running and that the suite ended.
struct LeftRunning {
    os::Pid pid = 0;
    std::string command_line;  // as the system shows it; empty where it cannot be read
    // False when it was born while another case's tove ran too (which has
    // ended since) and nothing tells which of the two it came from.
    bool surely_this_runs = true;
};

// Called once the leader of `group` has ended, before it is reaped: ends every
// process its run left running and names each, where the platform lets us see
// them (os::orphans). Once the leader has gone, each of them is below one of
// the orphans that came to us as their subreaper. An orphan tree is this run's
// when it holds a process of this run's group, or when its first process was
// born after this run's leader and before the leader of every other tove run
// still going: nothing born before a run can descend from it. One born while
// another case's tove was running too, with nothing to tell whose it is, is
// waited on until those runs have ended as well; then it is this run's or the
// leftover of one that has ended too, and is ended either way. So nothing a run
// left keeps running into the case's next step, and a process of a run still
// in progress is never touched. A run is a candidate from its leader's birth
// until what it left has been ended (in clock ticks, os::born_clock_now); when
// another candidate than this run remains, the process is named as either's
// (LeftRunning::surely_this_runs). Each tree is stopped whole before it is killed,
// so none of it forks away meanwhile, and each process is signalled through a
// handle that pins it (os::kill_seen). Where processes cannot be seen (posix)
// the group's kill is all there is, and the result is empty.
std::vector<LeftRunning> end_left_behind(os::Pid group) noexcept;

// How a registered sandbox home is removed: whatever the fixtures do on release.
using Remover = void (*)(const std::filesystem::path& home) noexcept;

// Registers a sandbox home just made under lock_registry(), so the interrupt
// path never falls between making it and registering it.
void add_sandbox(const std::filesystem::path& home, Remover remove, const std::unique_lock<std::mutex>& held);
void remove_sandbox(const std::filesystem::path& home) noexcept;

// Kills and reaps the children of this process that are no registered tove
// group's leader and that run with HOME set to `home` or with their working
// directory inside it: processes a tove run left behind after leaving its group.
// Repeats until none is left, since each ended one may hand its own children
// to us. Returns how many were ended.
std::size_t end_strays_in(const std::filesystem::path& home) noexcept;

// After the last case: kills and reaps every child of this process. Only for
// when no tove run is in progress; returns how many were ended.
std::size_t end_all_strays() noexcept;

// The interrupt path's first half: closes the registry (nothing new starts),
// kills every registered group and every child, and waits a short while for
// them to end. The sandboxes stay, so that the cases cut short can tell what
// theirs held before they remove it. Called on an ordinary thread, never in a
// signal handler.
void stop_runs() noexcept;

// The whole interrupt path: stop_runs(), then removes every registered
// sandbox home that its case has not removed yet.
void interrupt() noexcept;

}  // namespace live
