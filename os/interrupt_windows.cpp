// Interruption on Windows: Ctrl-C, Ctrl-Break and closing the console window
// reach us through SetConsoleCtrlHandler, which the system calls on a thread
// of its own, an ordinary one: the cleanup runs there, and then the process
// exits as the system's own handler would have ended it.
#include "os/interrupt.hpp"

#include "os/windows.hpp"

#include <mutex>

namespace os {

// No SIGPIPE here: a write to a pipe whose reader has gone fails with EPIPE.
void ignore_sigpipe() {}

namespace {

std::mutex watch_lock;
Cleanup* current_cleanup = nullptr;

BOOL WINAPI on_control(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    // Held to the end: a second event waits for the first one's cleanup,
    // which ends the process.
    watch_lock.lock();
    if (current_cleanup == nullptr) {
        watch_lock.unlock();
        return FALSE;
    }
    (*current_cleanup)(event == CTRL_C_EVENT       ? "Ctrl-C"
                       : event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                                                   : "the console closing");
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

struct InterruptWatch::State {
    Cleanup cleanup;
};

// No signal reaches a Windows process from another one: Ctrl-C and its kin
// come from the console, and always end the run.
SignalEffect effect_of(int) noexcept { return SignalEffect::ends_the_run; }

std::string signal_name(int signal) { return "signal " + std::to_string(signal); }

void settle_signals() noexcept {}

InterruptWatch::InterruptWatch(Cleanup cleanup, Taken) : state_(std::make_unique<State>()) {
    state_->cleanup = std::move(cleanup);
    {
        const std::lock_guard lock(watch_lock);
        current_cleanup = &state_->cleanup;
    }
    if (!::SetConsoleCtrlHandler(on_control, TRUE))
        throw std::system_error(win::last_errno(), std::generic_category(), "cannot watch for Ctrl-C");
}

InterruptWatch::~InterruptWatch() {
    ::SetConsoleCtrlHandler(on_control, FALSE);
    const std::lock_guard lock(watch_lock);
    current_cleanup = nullptr;
}

}  // namespace os
