#include "driver/process.hpp"

#include "live/registry.hpp"
#include "os/environment.hpp"
#include "os/interrupt.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/strays.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

namespace driver {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

[[noreturn]] void fail(ProcessStage stage, int error, const std::string& what) {
    throw ProcessError(stage, std::error_code(error, std::generic_category()), what);
}

using os::Fd;

// A started child and its process group, until both are reaped. However we
// leave (returned, a failed read, the time limit), the whole group is killed
// first: nothing may keep running in a sandbox that is about to be removed,
// and no zombie may stay behind.
class Child {
public:
    explicit Child(os::Pid pid) : pid_(pid), watch_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { finish(); }

    os::Pid pid() const noexcept { return pid_; }
    os::ExitWatch& watch() noexcept { return watch_; }

    // The leader has ended but is not reaped, so its pid still names the group
    // and nobody else's: kill whatever the group still holds.
    void kill_group() const noexcept { os::kill_group(pid_); }

    // Once the leader has ended: what its run left running, ended and named.
    std::vector<live::LeftRunning> end_left_behind() noexcept {
        left_ended_ = true;
        return live::end_left_behind(pid_);
    }

    // Kills the group, reaps the leader and then the members that came to us
    // when their parents died. Returns the leader's end; idempotent.
    os::ExitStatus finish() noexcept {
        if (pid_ <= 0) return status_;
        kill_group();
        if (!left_ended_ && watch_.error() == 0 && os::orphans().has_value()) {
            // The run failed (the time limit, a read) before its end was seen:
            // once the leader killed above has ended, what it left goes too.
            // Bounded, for a leader stuck in the kernel. Only where orphans
            // can be seen: elsewhere there is nothing to find.
            for (int tries = 0; tries < 50; ++tries) {
                std::array<os::PollEntry, 1> exit{{{watch_.fd(), true, false}}};
                if (os::poll(exit, 100) > 0 && watch_.ended()) {
                    (void)end_left_behind();
                    break;
                }
            }
        }
        // A signal it sent us before it ended is judged while its group is
        // still registered, so that it is known as this run's.
        os::settle_signals();
        // Off the registry while the zombie leader still pins the group's id.
        notes_ = live::remove_group(pid_);
        status_ = os::reap(pid_);
        // Members killed above are reaped as they come to us; one whose parent
        // is not ours is left to that parent.
        os::reap_group(pid_);
        pid_ = -1;
        return status_;
    }

    // What the registry noted for the run (signals it sent us), once finished.
    std::vector<std::string>& notes() noexcept { return notes_; }

private:
    os::Pid pid_;
    os::ExitWatch watch_;
    os::ExitStatus status_{};
    std::vector<std::string> notes_;
    bool left_ended_ = false;
};

// Milliseconds left for poll, rounded up so that we never wake just before the
// deadline and spin; -1 (no limit) without a deadline, 0 once it has passed.
int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// True once there is a deadline and it has come.
bool reached(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

Deadline earliest(const Deadline& a, const Deadline& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Ours, with each of `overrides` replacing any entry of the same name or added
// at the end in order; a later override of the same name wins. Names are the
// same as the system takes them (os::same_variable: case ignored on Windows).
// Built anew for every run: the suite never changes its own environment.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& [name, value] : overrides) {
        auto same = std::find_if(settings.begin(), settings.end(),
                                 [&](const auto& s) { return os::same_variable(s.first, name); });
        if (same != settings.end())
            same->second = value;
        else
            settings.emplace_back(name, value);
    }
    std::vector<std::string> entries;
    for (std::string& entry : os::environment()) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        const bool replaced = std::any_of(settings.begin(), settings.end(),
                                          [&](const auto& s) { return os::same_variable(s.first, name); });
        if (!replaced) entries.push_back(std::move(entry));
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

// Starts the child in a group of its own, registered with live/ so that an
// interruption ends it. Everything but the spawn is made before the start is
// announced, so that an interruption waits for as little as it can.
os::Pid spawn(const Command& command, const std::string& program, os::Pipe& in, os::Pipe& out, os::Pipe& err) {
    std::vector<std::string> argv_strings;
    argv_strings.reserve(command.args.size() + 1);
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = child_environment(command.env);
    const std::vector<char*> argv = pointers(argv_strings);
    const std::vector<char*> envp = pointers(env_strings);
    const os::ChildSetup setup{program.c_str(), argv.data(),     envp.data(),
                               in.read.get(),   out.write.get(), err.write.get()};

    live::GroupStart start;
    if (start.refused()) fail(ProcessStage::spawn, EINTR, "cannot spawn " + program + ": the run is being interrupted");
    os::Pid pid = -1;
    if (const int rc = os::spawn(setup, pid); rc != 0) fail(ProcessStage::spawn, rc, "cannot spawn " + program);
    start.started(pid);
    return pid;
}

void set_nonblocking(int fd, const std::string& program) {
    if (const int error = os::set_nonblocking(fd); error != 0)
        fail(ProcessStage::spawn, error, "cannot prepare the pipes of " + program);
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

    RunRecord run_to_end() {
        // Held for the whole loop: a write into a pipe whose reader has gone
        // must come back as EPIPE, not end the suite.
        os::SigpipeBlock block;
        std::vector<std::uint64_t> pipes;
        for (const Fd* fd : {&out_, &err_})
            if (const std::uint64_t id = os::pipe_id(fd->get()); id != 0) pipes.push_back(id);
        std::vector<char> buffer(std::size_t{64} * 1024);
        for (;;) {
            if (exited_ && out_.get() < 0 && err_.get() < 0) break;
            // Entries with a negative descriptor are skipped by poll.
            std::array<os::PollEntry, 4> fds{{{in_.get(), false, true},
                                              {out_.get(), true, false},
                                              {err_.get(), true, false},
                                              {exited_ ? -1 : child_.watch().fd(), true, false}}};
            const Deadline wake = earliest(deadline_, earliest(strays_check_, pipes_deadline_));
            const int ready = os::poll(fds, poll_timeout(wake));
            if (ready < 0) {
                if (errno == EINTR) continue;
                fail(ProcessStage::read, errno, "cannot read the output of " + program_);
            }
            if (reached(deadline_)) {
                fail(ProcessStage::timeout, ETIMEDOUT,
                     "cannot finish " + program_ + " within " + std::to_string(limits_.time_limit->count()) + " ms");
            }
            // Checked whether or not something was read: a holder that keeps
            // writing must not keep the run going past the bound.
            if (reached(pipes_deadline_)) {
                stop_reading(buffer, pipes_bound);
                continue;
            }
            if (ready == 0) {
                // Looked for only when the pipes are quiet, so that nothing the
                // run wrote is still on its way (Windows pumps them).
                if (reached(strays_check_)) look_for_holders(buffer, pipes);
                continue;
            }
            if (fds[0].ready) write_some(block);
            if (fds[1].ready) read_some(out_, record_.stdout_bytes, record_.stdout_cut, buffer);
            if (fds[2].ready) read_some(err_, record_.stderr_bytes, record_.stderr_cut, buffer);
            if (fds[3].ready && child_.watch().ended()) ended();
        }
        const os::ExitStatus status = child_.finish();
        if (status.exited) {
            record_.exit_code = status.code;
        } else {
            record_.exit_code = -1;
            record_.term_signal = status.signal;
        }
        std::vector<std::string> notes = std::move(child_.notes());
        note_left_running(notes);
        if (!held_note_.empty()) notes.push_back(held_note_);
        record_.notes = std::move(notes);
        return std::move(record_);
    }

private:
    // Processes that left the group may hold the output pipes after the group
    // is gone; they are looked for only once the pipes stay open this long
    // after the end, which never happens with a tove that leaves nothing behind.
    static constexpr std::chrono::milliseconds strays_grace{100};
    static constexpr std::chrono::milliseconds strays_second_look{1000};

    // "the suite ended 1 process that tove left running: PID COMMAND LINE"
    static std::string left_running_note(const std::vector<const live::LeftRunning*>& left, std::string_view whose) {
        std::string note = "the suite ended " + std::to_string(left.size()) +
                           (left.size() == 1 ? " process" : " processes") + " that " + std::string(whose) +
                           " left running: ";
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (i != 0) note += "; ";
            note += std::to_string(left[i]->pid);
            note += left[i]->command_line.empty() ? " (its command line cannot be read)" : " " + left[i]->command_line;
        }
        return note;
    }

    void note_left_running(std::vector<std::string>& notes) const {
        std::vector<const live::LeftRunning*> surely;
        std::vector<const live::LeftRunning*> maybe;
        for (const live::LeftRunning& process : left_) (process.surely_this_runs ? surely : maybe).push_back(&process);
        if (!surely.empty()) notes.push_back(left_running_note(surely, "tove"));
        if (!maybe.empty())
            notes.push_back(left_running_note(maybe, "this tove or another case's tove running at the same time"));
    }

    // The pipes stay open after the exit, with nothing in them: whoever holds
    // them is ended if it descends from us, else named; where they cannot be
    // looked for, reading stops now.
    void look_for_holders(std::vector<char>& buffer, const std::vector<std::uint64_t>& pipes) {
        holders_ = os::end_pipe_holders(pipes);
        for (const os::PipeHolder& holder : holders_.holders)
            if (holder.ended) left_.push_back(live::LeftRunning{holder.pid, holder.command_line, true});
        if (!holders_.looked) {
            stop_reading(buffer, strays_grace);
            return;
        }
        // Once more, for a descriptor that was in flight; then the bound.
        if (strays_checks_++ == 0)
            strays_check_.emplace(*exited_at_ + strays_second_look);
        else
            strays_check_.reset();
    }

    // The pipes stayed open `waited` after the exit: what is in them is taken,
    // then they are closed, and the record tells who held them, as far as the
    // suite could see.
    void stop_reading(std::vector<char>& buffer, std::chrono::milliseconds waited) {
        // What they hold now, and no more: a writer that goes on is not waited for.
        constexpr int most_reads = 64;  // 4 MiB, more than a pipe holds
        for (int i = 0;
             i < most_reads && out_.get() >= 0 && read_some(out_, record_.stdout_bytes, record_.stdout_cut, buffer);
             ++i) {
        }
        for (int i = 0;
             i < most_reads && err_.get() >= 0 && read_some(err_, record_.stderr_bytes, record_.stderr_cut, buffer);
             ++i) {
        }
        const bool out_open = out_.get() >= 0;
        const bool err_open = err_.get() >= 0;
        out_.reset();
        err_.reset();
        pipes_deadline_.reset();
        strays_check_.reset();
        if (!out_open && !err_open) return;
        const std::string streams = out_open && err_open ? "its standard output and standard error"
                                    : out_open           ? "its standard output"
                                                         : "its standard error";
        held_note_ = streams + " stayed open " + std::to_string(waited.count()) + " ms after tove exited, ";
        if (!holders_.looked) {
            held_note_ +=
                "held by something this build cannot find (a process that left its process group, or a "
                "descriptor in flight on a socket)";
        } else {
            std::vector<std::string> by;
            for (const os::PipeHolder& holder : holders_.holders) {
                if (holder.ended) continue;  // its end closed nothing: another process holds it too
                by.push_back("process " + std::to_string(holder.pid) +
                             (holder.command_line.empty() ? "" : " (" + holder.command_line + ")") +
                             ", which the suite did not start and left alone");
            }
            if (holders_.unseen != 0)
                by.push_back(std::to_string(holders_.unseen) + (holders_.unseen == 1 ? " process" : " processes") +
                             " of the suite's tove runs whose descriptors it may not read");
            if (by.empty()) {
                held_note_ += "held by no process the suite can see (a descriptor in flight on a socket, say)";
            } else {
                held_note_ += "held by ";
                for (std::size_t i = 0; i < by.size(); ++i) held_note_ += (i == 0 ? "" : "; ") + by[i];
            }
        }
        held_note_ +=
            out_open && err_open ? "; the suite stopped reading them there" : "; the suite stopped reading it there";
    }

    void write_some(os::SigpipeBlock& block) {
        if (in_.get() < 0) return;
        const long n = os::write_some(in_.get(), input_.data() + written_, input_.size() - written_);
        if (n >= 0) {
            written_ += static_cast<std::size_t>(n);
            if (written_ == input_.size()) in_.reset();  // the end of its input, right after the last byte
            return;
        }
        if (errno == EAGAIN) return;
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
        record_.input_unread = input_.size() - written_ + os::pipe_backlog(in_.get());
        in_.reset();
    }

    // True when it read something.
    bool read_some(Fd& fd, std::string& kept, std::uint64_t& cut, std::vector<char>& buffer) {
        const long n = os::read_some(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            const std::size_t room = kept.size() < limits_.kept_bytes ? limits_.kept_bytes - kept.size() : 0;
            const std::size_t keep = std::min(room, got);
            kept.append(buffer.data(), keep);
            cut += got - keep;
            return true;
        }
        if (n == 0) {
            fd.reset();
        } else if (errno != EAGAIN) {
            fail(ProcessStage::read, errno, "cannot read the output of " + program_);
        }
        return false;
    }

    // The leader has ended (not reaped yet). Whatever else of its group still
    // runs is killed now, and the drain goes on to the end of both pipes.
    void ended() {
        exited_ = true;
        // Named and ended before the group's kill, which would leave nothing
        // alive to name.
        left_ = child_.end_left_behind();
        child_.kill_group();
        stop_writing();
        exited_at_.emplace(Clock::now());
        strays_check_.emplace(*exited_at_ + strays_grace);
        pipes_deadline_.emplace(*exited_at_ + pipes_bound);
    }

    const std::string& program_;
    std::string_view input_;
    const RunLimits& limits_;
    Child& child_;
    Fd& in_;
    Fd& out_;
    Fd& err_;
    Deadline deadline_;
    Deadline exited_at_;
    Deadline strays_check_;
    Deadline pipes_deadline_;
    int strays_checks_ = 0;
    os::PipeHolders holders_;
    std::vector<live::LeftRunning> left_;
    std::string held_note_;
    std::size_t written_ = 0;
    bool exited_ = false;
    RunRecord record_;
};

}  // namespace

RunRecord run_process(const Command& command, std::string_view input, const RunLimits& limits) {
    const std::string program = command.program.string();
    os::become_subreaper();

    os::Pipe in;
    os::Pipe out;
    os::Pipe err;
    for (os::Pipe* pipe : {&in, &out, &err})
        if (const int error = os::make_pipe(*pipe); error != 0)
            fail(ProcessStage::spawn, error, "cannot create a pipe for " + program);
    set_nonblocking(in.write.get(), program);
    set_nonblocking(out.read.get(), program);
    set_nonblocking(err.read.get(), program);

    Child child(spawn(command, program, in, out, err));
    if (const int error = child.watch().error(); error != 0)
        fail(ProcessStage::spawn, error, "cannot watch " + program);
    in.read.reset();
    out.write.reset();
    err.write.reset();

    return Run(program, input, limits, child, in.write, out.read, err.read).run_to_end();
}

}  // namespace driver
