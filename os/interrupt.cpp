/*
 * Turns SIGINT, SIGTERM and SIGHUP into a cleanup on an ordinary thread, followed by death from
 * the same signal. The handler only writes the signal number as one byte into a pipe; a watcher
 * thread waiting at the other end reads it, runs the cleanup and raises the signal again. The
 * handler finds the pipe through one process-wide descriptor, so the code suits one watch at a
 * time.
 */
#include "os/interrupt.hpp"

#include "os/process.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace os {

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGPIPE, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot ignore SIGPIPE");
}

namespace {

constexpr std::array<int, 3> signals{SIGINT, SIGTERM, SIGHUP};
std::atomic<int> pipe_write{-1};

std::string_view signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "SIGHUP";
    }
}

void on_signal(int signal) {
    // The write may change errno, and the interrupted code may be about to read its own.
    const int saved_errno = errno;
    const auto byte = static_cast<char>(signal);
    const int fd = pipe_write.load();
    if (fd >= 0) (void)::write(fd, &byte, 1);
    errno = saved_errno;
}

}  // namespace

struct InterruptWatch::State {
    Cleanup cleanup;
    Pipe pipe;
    std::thread watcher;
    std::array<struct sigaction, 3> saved{};
    std::array<bool, 3> installed{};

    void watch() const {
        char byte = 0;
        // Zero is the destructor's request to quit: no signal has that number, so SIGINT arrives
        // as 2 and goes on to the cleanup.
        if (read_some(pipe.read.get(), &byte, 1) <= 0 || byte == 0) return;
        const int signal = static_cast<unsigned char>(byte);
        cleanup(signal_name(signal));
        // Die of it: default disposition, unblocked in this thread, raised here.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);  // not reached: the default action of all three ends the process
    }
};

InterruptWatch::InterruptWatch(Cleanup cleanup) : state_(std::make_unique<State>()) {
    state_->cleanup = std::move(cleanup);
    if (const int error = make_pipe(state_->pipe); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot create the interrupt pipe");
    // Set before the handlers go in, so that the first signal already finds the pipe.
    pipe_write = state_->pipe.write.get();
    State& state = *state_;
    state_->watcher = std::thread([&state] { state.watch(); });
    for (std::size_t i = 0; i < signals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (sigaction(signals[i], nullptr, &state_->saved[i]) != 0) continue;
        // Leaves installed[i] false, so the destructor does not touch this signal either.
        if (state_->saved[i].sa_handler == SIG_IGN) continue;
        state_->installed[i] = sigaction(signals[i], &action, nullptr) == 0;
    }
}

InterruptWatch::~InterruptWatch() {
    // Handlers go back first, while pipe and watcher still exist; the join must come before the
    // state they use is destroyed.
    for (std::size_t i = 0; i < signals.size(); ++i)
        if (state_->installed[i]) sigaction(signals[i], &state_->saved[i], nullptr);
    const char quit = 0;
    (void)write_all(state_->pipe.write.get(), std::string_view(&quit, 1));
    state_->watcher.join();
    pipe_write = -1;
}

}  // namespace os
