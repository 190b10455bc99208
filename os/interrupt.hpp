#pragma once
// Interruption: SIGINT, SIGTERM and SIGHUP end the run, after a cleanup that
// runs on an ordinary thread, never in a signal handler.

#include <functional>
#include <memory>
#include <string_view>

namespace os {

// With SIGPIPE ignored a write to a closed pipe fails with EPIPE. Children get
// the default back (spawn resets every signal). Throws std::system_error.
void ignore_sigpipe();

// What ended the run, as `cleanup` is told it: "SIGINT", "SIGTERM" or
// "SIGHUP"; on Windows "Ctrl-C", "Ctrl-Break" or "the console closing".
using Cleanup = std::function<void(std::string_view what)>;

// While it lives: the handler only writes the signal's number into a pipe
// (async-signal-safe); a thread of ours reads it, runs `cleanup`, and then the
// process dies of the same signal with its default disposition, so a shell or
// CI sees what ended it. A signal that was ignored when we started stays
// ignored, as a background job expects. Throws std::system_error.
class InterruptWatch {
public:
    explicit InterruptWatch(Cleanup cleanup);
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    ~InterruptWatch();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace os
