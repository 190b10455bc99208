#include "live/registry.hpp"

#include "os/strays.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace live {
namespace {

struct Sandbox {
    std::filesystem::path home;
    Remover remove;
};

struct Group {
    os::Pid leader = 0;
    // The leader's start (os::ProcessInfo::born), read when first needed: 0 not
    // read yet, 1 when it could not be (taken as older than anything).
    std::uint64_t born = 0;
    bool ended = false;      // the leader has ended; its run is being cleaned up
    std::uint64_t over = 0;  // when what it left was ended (os::born_clock_now); 0 until then
    std::vector<std::string> notes;
};

struct Registry {
    std::mutex mutex;
    bool interrupted = false;
    std::size_t starting = 0;             // group starts in progress (GroupStart)
    std::condition_variable all_started;  // starting fell to 0
    std::vector<Group> groups;
    std::vector<Sandbox> sandboxes;
    std::uint64_t changes = 0;                               // a run ended or went, or the run is being interrupted
    std::condition_variable changed;                         // `changes` moved
    std::vector<std::pair<os::Pid, std::uint64_t>> claimed;  // processes being ended (pid, born)
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// This process's children; none where the platform cannot list them.
std::vector<os::Pid> children() { return os::children().value_or(std::vector<os::Pid>{}); }

bool contains(const std::vector<os::Pid>& pids, os::Pid pid) { return std::ranges::find(pids, pid) != pids.end(); }

std::vector<os::Pid> registered_groups() {
    const std::lock_guard lock(registry().mutex);
    std::vector<os::Pid> leaders;
    leaders.reserve(registry().groups.size());
    for (const Group& group : registry().groups) leaders.push_back(group.leader);
    return leaders;
}

// Under the registry's lock.
Group* find_group(os::Pid leader) {
    for (Group& group : registry().groups)
        if (group.leader == leader) return &group;
    return nullptr;
}

// Under the registry's lock.
void note_change() {
    ++registry().changes;
    registry().changed.notify_all();
}

// Reads the start of every registered leader not read yet. Only when it is
// needed, which a run that leaves nothing behind never is: a leader stays
// unreaped while it is registered, so its pid names it.
void read_births() {
    std::vector<os::Pid> unread;
    {
        const std::lock_guard lock(registry().mutex);
        for (const Group& group : registry().groups)
            if (group.born == 0) unread.push_back(group.leader);
    }
    for (const os::Pid leader : unread) {
        const auto info = os::process_info(leader);
        const std::lock_guard lock(registry().mutex);
        if (Group* group = find_group(leader); group != nullptr && group->born == 0)
            group->born = info && info->born > 1 ? info->born : 1;
    }
}

// A child of ours that is not reaped yet, so its pid (and the group it leads,
// if any) cannot name anybody else: kill both, then reap it.
void end_child(os::Pid pid) noexcept {
    if (os::group_of(pid) == pid) os::kill_group(pid);
    os::kill_process(pid);
    os::reap(pid);
}

// One start fewer in progress; called under the registry's lock.
void end_start() {
    if (--registry().starting == 0) registry().all_started.notify_all();
}

}  // namespace

std::unique_lock<std::mutex> lock_registry() { return std::unique_lock(registry().mutex); }

bool interrupted(const std::unique_lock<std::mutex>&) { return registry().interrupted; }

GroupStart::GroupStart() {
    const std::lock_guard lock(registry().mutex);
    refused_ = registry().interrupted;
    if (!refused_) {
        ++registry().starting;
        in_progress_ = true;
    }
}

GroupStart::~GroupStart() {
    if (!in_progress_) return;
    const std::lock_guard lock(registry().mutex);
    end_start();
}

void GroupStart::started(os::Pid group) {
    const std::lock_guard lock(registry().mutex);
    registry().groups.push_back(Group{group, 0, false, 0, {}});
    end_start();
    in_progress_ = false;
}

std::vector<std::string> remove_group(os::Pid group) noexcept {
    const std::lock_guard lock(registry().mutex);
    auto& groups = registry().groups;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (it->leader == group) {
            std::vector<std::string> notes = std::move(it->notes);
            groups.erase(it);
            note_change();
            return notes;
        }
    }
    return {};
}

bool signal_from(const os::SignalSent& sent) noexcept {
    try {
        if (sent.sender <= 0) return false;
        std::vector<os::Pid> line{sent.sender};
        if (sent.sender_group > 0) line.push_back(sent.sender_group);
        {
            // Its leader or group first: a leader stays unreaped, so its pid
            // names it, until the run has settled its signals.
            const std::lock_guard lock(registry().mutex);
            for (const os::Pid pid : line) {
                if (Group* group = find_group(pid)) {
                    group->notes.push_back((pid == sent.sender && pid == group->leader
                                                ? "tove (pid "
                                                : "a process of this tove run (pid ") +
                                           std::to_string(sent.sender) + ") sent the suite " +
                                           os::signal_name(sent.signal) + "; the suite ignored it");
                    return true;
                }
            }
        }
        // Then its parents, where they can be seen and while they are there.
        std::vector<os::Pid> parents;
        for (os::Pid pid = sent.sender; parents.size() < 256;) {
            const auto info = os::process_info(pid);
            if (!info || info->parent <= 1) break;
            parents.push_back(info->parent);
            pid = info->parent;
        }
        const auto sender = os::process_info(sent.sender);
        const bool left_running = sender && os::descends_from_us(sent.sender);
        if (left_running) read_births();
        const std::lock_guard lock(registry().mutex);
        for (const os::Pid pid : parents) {
            if (Group* group = find_group(pid)) {
                group->notes.push_back("a process of this tove run (pid " + std::to_string(sent.sender) +
                                       ") sent the suite " + os::signal_name(sent.signal) + "; the suite ignored it");
                return true;
            }
        }
        if (!left_running) return false;
        // One that a run left running, handed to us as its subreaper: told to
        // the latest run that began before it was born.
        Group* latest = nullptr;
        for (Group& group : registry().groups)
            if (group.born != 0 && group.born <= sender->born && (latest == nullptr || group.born > latest->born))
                latest = &group;
        if (latest == nullptr) return false;
        latest->notes.push_back("a process that this tove run or another one running beside it left running (pid " +
                                std::to_string(sent.sender) + ") sent the suite " + os::signal_name(sent.signal) +
                                "; the suite ignored it");
        return true;
    } catch (...) {
        return false;
    }
}

void add_sandbox(const std::filesystem::path& home, Remover remove, const std::unique_lock<std::mutex>&) {
    registry().sandboxes.push_back(Sandbox{home, remove});
}

void remove_sandbox(const std::filesystem::path& home) noexcept {
    const std::lock_guard lock(registry().mutex);
    auto& sandboxes = registry().sandboxes;
    for (auto it = sandboxes.begin(); it != sandboxes.end(); ++it) {
        if (it->home == home) {
            sandboxes.erase(it);
            return;
        }
    }
}

namespace {

// Kills and reaps every child of ours that is no registered tove run and that
// `stray` picks, round after round: each round may hand us the children of the
// strays it ended, and a chain deeper than this is not a tove's doing.
template <typename Pick>
std::size_t end_children(Pick stray) {
    std::size_t ended = 0;
    for (int round = 0; round < 64; ++round) {
        const std::vector<os::Pid> groups = registered_groups();
        bool found = false;
        for (const os::Pid pid : children()) {
            // A tove run in progress (of any case) is its run's business.
            if (contains(groups, pid) || contains(groups, os::group_of(pid))) continue;
            if (!stray(pid)) continue;
            end_child(pid);
            ++ended;
            found = true;
        }
        if (!found) break;
    }
    return ended;
}

}  // namespace

namespace {

// Whether another process is ending (pid, born) already; if not, it is ours to
// end from now on. Under the registry's lock.
bool claim(const os::ProcessInfo& process) {
    const std::pair key{process.pid, process.born};
    auto& claimed = registry().claimed;
    if (std::ranges::find(claimed, key) != claimed.end()) return false;
    claimed.push_back(key);
    return true;
}

void unclaim(const std::vector<os::ProcessInfo>& processes) {
    const std::lock_guard lock(registry().mutex);
    auto& claimed = registry().claimed;
    for (const os::ProcessInfo& process : processes) std::erase(claimed, std::pair{process.pid, process.born});
}

// Waits, a bounded while, until each of `processes` that `stopping` marks has
// stopped (or gone): a process stuck in the kernel does not stop, and is killed
// all the same afterwards.
void wait_stopped(const std::vector<os::ProcessInfo>& processes, const std::vector<bool>& stopping) {
    for (int tries = 0; tries < 1000; ++tries) {
        bool all = true;
        for (std::size_t i = 0; i < processes.size() && all; ++i) {
            if (!stopping[i]) continue;  // gone, or not ours to signal
            const auto now = os::process_info(processes[i].pid);
            all = !now || now->born != processes[i].born || now->stopped || now->ended;
        }
        if (all) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Stops the trees of `roots` whole, claiming each process found: a stopped
// process forks no more, and one is looked at again once it has stopped, so
// that a fork it was in the middle of is seen. Returns what was claimed.
std::vector<os::ProcessInfo> stop_trees(const std::vector<os::ProcessInfo>& roots) {
    std::vector<os::ProcessInfo> tree;
    {
        const std::lock_guard lock(registry().mutex);
        for (const os::ProcessInfo& root : roots)
            if (claim(root)) tree.push_back(root);
    }
    for (std::size_t stopped = 0; stopped < tree.size();) {
        const std::vector<os::ProcessInfo> batch(tree.begin() + static_cast<std::ptrdiff_t>(stopped), tree.end());
        std::vector<bool> stopping(batch.size(), false);
        for (std::size_t i = 0; i < batch.size(); ++i) stopping[i] = os::stop_seen(batch[i]);
        wait_stopped(batch, stopping);
        for (const os::ProcessInfo& process : batch) {
            for (const os::Pid child : os::children_of(process.pid).value_or(std::vector<os::Pid>{})) {
                const auto info = os::process_info(child);
                if (!info || info->ended || info->parent != process.pid) continue;
                const std::lock_guard lock(registry().mutex);
                if (claim(*info)) tree.push_back(*info);
            }
        }
        stopped += batch.size();
    }
    return tree;
}

// Reaps each of `killed` once it has come to us, when its parent (killed too)
// is gone; one that another parent reaps is left to it. Bounded.
void reap_killed(std::vector<os::ProcessInfo> killed) {
    for (int tries = 0; tries < 1000 && !killed.empty(); ++tries) {
        std::erase_if(killed, [](const os::ProcessInfo& process) {
            const auto now = os::process_info(process.pid);
            if (!now || now->born != process.born) return true;  // gone, reaped by its parent
            if (!now->ended || !contains(os::orphans().value_or(std::vector<os::Pid>{}), process.pid)) return false;
            os::reap(process.pid);
            return true;
        });
        if (!killed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Stops the trees of `roots` whole, then kills every process of them, names
// each in `ended` and reaps those that are ours. Returns how many it ended.
std::size_t end_trees(const std::vector<os::ProcessInfo>& roots, bool surely, std::vector<LeftRunning>& ended) {
    const std::vector<os::ProcessInfo> tree = stop_trees(roots);
    std::vector<os::ProcessInfo> killed;
    for (const os::ProcessInfo& process : tree) {
        std::string line = os::command_line(process.pid);
        if (!os::kill_seen(process)) continue;
        ended.push_back(LeftRunning{process.pid, std::move(line), surely});
        killed.push_back(process);
    }
    const std::size_t count = killed.size();
    reap_killed(std::move(killed));
    unclaim(tree);
    return count;
}

// The orphans `roots` as the run of `group` (its leader born at `born`) sees
// them, beside the registered `runs` (see end_left_behind).
struct Sorted {
    std::vector<os::ProcessInfo> surely_mine;
    std::vector<os::ProcessInfo> maybe_mine;  // or a run's that has ended too
    bool undecided = false;                   // one may be a run's still going
};

Sorted sort_orphans(const std::vector<os::Pid>& roots, os::Pid group, std::uint64_t born,
                    const std::vector<Group>& runs) {
    const auto registered = [&](os::Pid leader) {
        return std::ranges::any_of(runs, [&](const Group& run) { return run.leader == leader; });
    };
    Sorted sorted;
    for (const os::Pid root : roots) {
        if (registered(root)) continue;  // a run's leader: that run's business
        const auto info = os::process_info(root);
        if (!info || info->ended) continue;
        if (info->group == group) {
            sorted.surely_mine.push_back(*info);
            continue;
        }
        if (registered(info->group)) continue;  // in another run's group
        if (info->born < born) continue;        // born before this run
        bool beside_running = false;
        bool beside_over = false;
        for (const Group& run : runs) {
            if (run.leader == group || run.born > info->born) continue;
            if (run.over != 0 && run.over < info->born) continue;  // over before it was born
            (run.ended ? beside_over : beside_running) = true;
        }
        if (beside_running)
            sorted.undecided = true;
        else
            (beside_over ? sorted.maybe_mine : sorted.surely_mine).push_back(*info);
    }
    return sorted;
}

}  // namespace

std::vector<LeftRunning> end_left_behind(os::Pid group) noexcept {
    std::vector<LeftRunning> ended;
    try {
        std::uint64_t seen_changes = 0;
        {
            const std::lock_guard lock(registry().mutex);
            Group* run = find_group(group);
            if (run == nullptr) return ended;
            run->ended = true;
            note_change();
        }
        for (int round = 0; round < 64; ++round) {
            const auto roots = os::orphans();
            if (!roots || roots->empty()) break;
            read_births();
            std::uint64_t born = 0;
            std::vector<Group> runs;
            {
                const std::lock_guard lock(registry().mutex);
                if (registry().interrupted) break;
                if (const Group* run = find_group(group)) born = run->born;
                for (const Group& run : registry().groups)
                    runs.push_back(Group{run.leader, run.born, run.ended, run.over, {}});
                seen_changes = registry().changes;
            }
            if (born <= 1) break;  // its start cannot be seen: nothing can be told apart
            const Sorted sorted = sort_orphans(*roots, group, born, runs);
            // Again after an end: what they held may have come to us meanwhile.
            // One that cannot be ended (not ours to signal) is not tried again.
            if (end_trees(sorted.surely_mine, true, ended) + end_trees(sorted.maybe_mine, false, ended) != 0) continue;
            if (!sorted.undecided) break;
            std::unique_lock lock(registry().mutex);
            registry().changed.wait(lock, [&] { return registry().changes != seen_changes || registry().interrupted; });
        }
    } catch (...) {
    }
    const std::uint64_t now = os::born_clock_now();
    const std::lock_guard lock(registry().mutex);
    if (Group* run = find_group(group)) run->over = now;
    return ended;
}

std::size_t end_strays_in(const std::filesystem::path& home) noexcept {
    try {
        const std::string path = home.string();
        return end_children([&](os::Pid pid) { return os::runs_in(pid, path); });
    } catch (...) {
        return 0;
    }
}

std::size_t end_all_strays() noexcept {
    try {
        return end_children([](os::Pid) { return true; });
    } catch (...) {
        return 0;
    }
}

void stop_runs() noexcept {
    std::vector<os::Pid> groups;
    // The wait is bounded: a process stuck in the kernel must not keep us alive.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    {
        std::unique_lock lock(registry().mutex);
        registry().interrupted = true;
        // No new start begins now; one in progress registers its group (or
        // fails to spawn) before it ends.
        registry().all_started.wait_until(lock, give_up, [] { return registry().starting == 0; });
        for (const Group& group : registry().groups) groups.push_back(group.leader);
        for (const os::Pid group : groups) os::kill_group(group);
        note_change();
    }
    // Everything that is still ours dies, and is reaped before the sandboxes go,
    // so that nothing writes into a sandbox after its removal. We are about to
    // die ourselves, so taking a case thread's child from it does no harm.
    try {
        const bool listed = os::children().has_value();
        for (;;) {
            for (const os::Pid pid : children()) {
                if (os::group_of(pid) == pid) os::kill_group(pid);
                os::kill_process(pid);
            }
            os::Pid reaped = 0;
            while ((reaped = os::reap_any()) > 0) {
            }
            // Where children cannot be listed, the registered groups are what
            // we know of: done when they are gone (or we have no child left).
            const bool done =
                listed ? children().empty() : reaped < 0 || std::none_of(groups.begin(), groups.end(), os::group_alive);
            if (done || std::chrono::steady_clock::now() > give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } catch (...) {
    }
}

void interrupt() noexcept {
    stop_runs();
    std::vector<Sandbox> sandboxes;
    {
        const std::lock_guard lock(registry().mutex);
        sandboxes = std::move(registry().sandboxes);
        registry().sandboxes.clear();
    }
    // A case thread may be removing the same sandbox at this moment (its tove
    // was just killed, so the case ended); two removals of one tree can each
    // stop at an entry the other took. So: again, until nothing is there.
    for (const Sandbox& sandbox : sandboxes) {
        for (int tries = 0; tries < 100; ++tries) {
            sandbox.remove(sandbox.home);
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(sandbox.home, ec)) && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace live
