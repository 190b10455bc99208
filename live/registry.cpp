#include "live/registry.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

struct Registry {
    std::mutex mutex;
    bool interrupted = false;
    std::size_t starting = 0;             // group starts in progress (GroupStart)
    std::condition_variable all_started;  // starting fell to 0
    std::vector<os::Pid> groups;
    std::vector<Sandbox> sandboxes;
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
    return registry().groups;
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

std::unique_lock<std::mutex> hold() { return std::unique_lock(registry().mutex); }

bool interrupted(const std::unique_lock<std::mutex>&) { return registry().interrupted; }

void become_subreaper() { os::become_subreaper(); }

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
    registry().groups.push_back(group);
    end_start();
    in_progress_ = false;
}

void remove_group(os::Pid group) noexcept {
    const std::lock_guard lock(registry().mutex);
    auto& groups = registry().groups;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (*it == group) {
            groups.erase(it);
            return;
        }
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
        groups = registry().groups;
        for (const os::Pid group : groups) os::kill_group(group);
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
