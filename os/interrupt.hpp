#pragma once
// Interruption: SIGINT, SIGTERM, SIGHUP, SIGQUIT and the other signals whose
// default ends a process end the run, after a cleanup that runs on an ordinary
// thread, never in a signal handler. SIGUSR1, SIGUSR2 and SIGALRM never end
// it: a tove may send them to the pid its perch names (ours) the way a
// messaging tool wakes its listener. Whatever a process of a tove run sends is
// only noted.

#include "os/process.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace os {

// With SIGPIPE ignored a write to a closed pipe fails with EPIPE. Children get
// the default back (spawn resets every signal). Throws std::system_error.
void ignore_sigpipe();

// What ended the run, as `cleanup` is told it: "SIGINT", "SIGTERM" or
// "SIGHUP"; on Windows "Ctrl-C", "Ctrl-Break" or "the console closing".
using Cleanup = std::function<void(std::string_view what)>;

// A signal this process received, and who sent it as the kernel told: the
// sender's pid, 0 when the kernel sent it (Ctrl-C at a terminal, a timer) or
// the platform does not say, and the sender's process group as it was when the
// signal arrived (-1 when unknown).
struct SignalSent {
    int signal = 0;
    Pid sender = 0;
    Pid sender_group = -1;
};

// What a watched signal does unless it is a tove's doing: ends the run
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, the resource and timer signals, the
// real-time ones), stops the suite as Ctrl-Z would (SIGTSTP, SIGTTIN,
// SIGTTOU), or nothing but a note (SIGUSR1, SIGUSR2, SIGALRM).
enum class SignalEffect { ends_the_run, stops, ignored };
SignalEffect effect_of(int signal) noexcept;

// "SIGUSR1" and the like; "signal N" for one the watch does not take.
std::string signal_name(int signal);

// While it lives: the watched signals are blocked in the constructing thread,
// and so in every thread it starts afterwards, and taken by a thread of ours
// alone, whose handler only writes what arrived into a pipe
// (async-signal-safe). That thread asks `taken` about each: true means a
// process of a tove run sent it and the run goes on. Otherwise a signal that
// ends the run runs `cleanup`, and then the process dies of it with its default
// disposition, so a shell or CI sees what ended it; the others are ignored.
// A signal that was not at its default when we started is left as it was: one
// ignored stays ignored, as a background job expects, and one handled stays
// with its handler. Throws std::system_error.
class InterruptWatch {
public:
    using Taken = std::function<bool(const SignalSent&)>;
    explicit InterruptWatch(Cleanup cleanup, Taken taken = {});
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    ~InterruptWatch();

    struct State;  // the implementation's, named here for settle_signals

private:
    std::unique_ptr<State> state_;
};

// Returns once every watched signal sent to this process before the call has
// been handed to `taken` (at once when no watch lives). So a run whose tove
// signalled us and then ended has its signal judged while its group is still
// registered. Not from a signal handler, nor with a lock that `taken` takes.
void settle_signals() noexcept;

}  // namespace os
