#pragma once
// Interruption: SIGINT, SIGTERM and SIGHUP end the run, after a cleanup that
// runs on an ordinary thread, never in a signal handler.

#include <functional>
#include <memory>

namespace os {

// With SIGPIPE ignored a write to a closed pipe fails with EPIPE. Children get
// the default back (spawn resets every signal). Throws std::system_error.
void ignore_sigpipe();

// While it lives: the handler only writes the signal's number into a pipe
// (async-signal-safe); a thread of ours reads it, runs `cleanup`, and then the
// process dies of the same signal with its default disposition, so a shell or
// CI sees what ended it. A signal that was ignored when we started stays
// ignored, as a background job expects. Throws std::system_error.
class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void()> cleanup);
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    ~InterruptWatch();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace os
