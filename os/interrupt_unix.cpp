#include "os/interrupt.hpp"

#include "os/pipe.hpp"

#include <poll.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// What a signal does unless a process of a tove run sent it (then it is only
// noted): the ones whose default ends a process end the run after the cleanup,
// Ctrl-Z and its kin stop the suite as they would, and the three a messaging
// tool sends to wake a listener are ignored from anyone. Signals that report
// a fault of our own (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS) keep their default: debuggers and sanitizers rely on it.
struct Watched {
    int signal;
    const char* name;
    SignalEffect effect;
};
constexpr SignalEffect ends = SignalEffect::ends_the_run;
constexpr std::array watched{Watched{SIGINT, "SIGINT", ends},
                             Watched{SIGTERM, "SIGTERM", ends},
                             Watched{SIGHUP, "SIGHUP", ends},
                             Watched{SIGQUIT, "SIGQUIT", ends},
                             Watched{SIGXCPU, "SIGXCPU", ends},
                             Watched{SIGXFSZ, "SIGXFSZ", ends},
                             Watched{SIGVTALRM, "SIGVTALRM", ends},
                             Watched{SIGPROF, "SIGPROF", ends},
#ifdef SIGPWR
                             Watched{SIGPWR, "SIGPWR", ends},
#endif
                             Watched{SIGTSTP, "SIGTSTP", SignalEffect::stops},
                             Watched{SIGTTIN, "SIGTTIN", SignalEffect::stops},
                             Watched{SIGTTOU, "SIGTTOU", SignalEffect::stops},
                             Watched{SIGUSR1, "SIGUSR1", SignalEffect::ignored},
                             Watched{SIGUSR2, "SIGUSR2", SignalEffect::ignored},
                             Watched{SIGALRM, "SIGALRM", SignalEffect::ignored}};

// The real-time signals the C library leaves to programs, where there are
// any: their default ends a process too. Blocked and handled as the table's.
std::vector<int> realtime_signals() {
    std::vector<int> signals;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
    return signals;
}

bool is_realtime(int signal) {
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    return signal >= SIGRTMIN && signal <= SIGRTMAX;
#else
    (void)signal;
    return false;
#endif
}

// What the handler hands the watcher: one write of a few bytes, which a pipe
// never splits nor mixes with another.
struct Arrival {
    std::int32_t signal;
    std::int32_t sender;
    std::int32_t sender_group;
};

std::atomic<int> arrivals_write{-1};

// Codes under which si_pid names the process that sent the signal.
bool sent_by_a_process(int code) {
#ifdef SI_TKILL
    if (code == SI_TKILL) return true;  // tgkill, on Linux
#endif
    return code == SI_USER || code == SI_QUEUE;
}

void on_signal(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    Arrival arrival{signal, 0, -1};
    if (info != nullptr && info->si_pid > 0 && sent_by_a_process(info->si_code)) {
        arrival.sender = info->si_pid;
        // Asked here, as early as we can, while the sender is most likely
        // there: it may end right after its kill. One system call, outside
        // POSIX's list of async-signal-safe functions only by omission.
        arrival.sender_group = ::getpgid(info->si_pid);
    }
    const int fd = arrivals_write.load();
    if (fd >= 0) (void)::write(fd, &arrival, sizeof arrival);
    errno = saved_errno;
}

}  // namespace

SignalEffect effect_of(int signal) noexcept {
    for (const Watched& w : watched)
        if (w.signal == signal) return w.effect;
    return ends;
}

std::string signal_name(int signal) {
    for (const Watched& w : watched)
        if (w.signal == signal) return w.name;
#if defined(SIGRTMIN)
    if (is_realtime(signal)) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
#endif
    return "signal " + std::to_string(signal);
}

struct InterruptWatch::State {
    Cleanup cleanup;
    Taken taken;
    Pipe arrivals;  // from the handler
    Pipe requests;  // 'p': settle_signals asks; 'q': the watch ends
    std::thread watcher;
    sigset_t mask{};           // the signals we handle
    sigset_t caller_mask{};    // the constructing thread's mask before
    std::vector<int> signals;  // the table's and the real-time ones
    std::vector<struct sigaction> saved;
    std::vector<bool> installed;

    std::mutex mutex;
    std::condition_variable answered_cv;
    std::uint64_t asked = 0;     // requests written
    std::uint64_t answered = 0;  // requests answered
    bool dying = false;

    void watch();
    void judge(const Arrival& arrival);
    void settle();
};

namespace {

// The watch alive, for settle_signals; shared while a settle waits, so that
// the watch cannot end under it.
std::shared_mutex current_lock;
InterruptWatch::State* current = nullptr;

}  // namespace

// Only this thread has the signals unblocked, so each one sent to the process
// is handled here, and before this thread goes on with anything after the
// system call it was in. So a request read here finds in `arrivals` every
// signal sent before the request was written.
void InterruptWatch::State::watch() {
    pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    for (;;) {
        std::array<pollfd, 2> fds{{{arrivals.read.get(), POLLIN, 0}, {requests.read.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        std::uint64_t requested = 0;
        bool quit = false;
        std::array<char, 64> bytes{};
        for (long n = 0; (n = read_some(requests.read.get(), bytes.data(), bytes.size())) > 0;) {
            for (long i = 0; i < n; ++i) {
                if (bytes[static_cast<std::size_t>(i)] == 'q') quit = true;
                ++requested;
            }
        }
        std::array<Arrival, 16> got{};
        for (long n = 0; (n = read_some(arrivals.read.get(), reinterpret_cast<char*>(got.data()), sizeof got)) > 0;)
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(Arrival); ++i) judge(got[i]);
        {
            const std::lock_guard lock(mutex);
            answered += requested;
        }
        answered_cv.notify_all();
        if (quit) return;
    }
}

void InterruptWatch::State::judge(const Arrival& arrival) {
    const SignalSent sent{arrival.signal, arrival.sender, arrival.sender_group};
    if (taken && taken(sent)) return;
    const SignalEffect effect = effect_of(arrival.signal);
    if (effect == SignalEffect::stops) {
        // Stopped as the signal would stop us (Ctrl-Z); the runs go on meanwhile.
        ::raise(SIGSTOP);
        return;
    }
    if (effect != SignalEffect::ends_the_run) return;
    {
        const std::lock_guard lock(mutex);
        dying = true;
    }
    answered_cv.notify_all();
    cleanup(signal_name(arrival.signal));
    // Die of it: default disposition, unblocked in this thread, raised here.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(arrival.signal, &action, nullptr);
    ::raise(arrival.signal);
    ::_exit(128 + arrival.signal);  // not reached: the default action of each ends the process
}

void InterruptWatch::State::settle() {
    std::unique_lock lock(mutex);
    if (dying) return;
    const std::uint64_t ticket = ++asked;
    // Written under the lock, so that requests reach the pipe in ticket order.
    if (write_all(requests.write.get(), "p") != 0) return;
    answered_cv.wait(lock, [&] { return answered >= ticket || dying; });
}

void settle_signals() noexcept {
    const std::shared_lock lock(current_lock);
    if (current != nullptr) current->settle();
}

InterruptWatch::InterruptWatch(Cleanup cleanup, Taken taken) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.cleanup = std::move(cleanup);
    state.taken = std::move(taken);
    for (Pipe* pipe : {&state.arrivals, &state.requests})
        if (const int error = make_pipe(*pipe); error != 0)
            throw std::system_error(error, std::generic_category(), "cannot create the interrupt pipe");
    for (const int fd : {state.arrivals.read.get(), state.arrivals.write.get(), state.requests.read.get()})
        if (const int error = set_nonblocking(fd); error != 0)
            throw std::system_error(error, std::generic_category(), "cannot prepare the interrupt pipe");
    sigemptyset(&state.mask);
    for (const Watched& w : watched) state.signals.push_back(w.signal);
    for (const int signal : realtime_signals()) state.signals.push_back(signal);
    state.saved.resize(state.signals.size());
    state.installed.resize(state.signals.size());
    for (std::size_t i = 0; i < state.signals.size(); ++i) {
        if (sigaction(state.signals[i], nullptr, &state.saved[i]) != 0) continue;
        // Only a signal at its default is ours: one ignored stays ignored, as
        // a background job expects, and one that something loaded before us
        // handles (a profiler's SIGPROF, say) stays its.
        const bool at_default = (state.saved[i].sa_flags & SA_SIGINFO) == 0 && state.saved[i].sa_handler == SIG_DFL;
        if (!at_default) continue;
        sigaddset(&state.mask, state.signals[i]);
    }
    // Blocked here before the watcher starts, so that it and every thread
    // started from here on inherit the block, and the watcher alone takes them.
    pthread_sigmask(SIG_BLOCK, &state.mask, &state.caller_mask);
    arrivals_write = state.arrivals.write.get();
    state.watcher = std::thread([&state] { state.watch(); });
    for (std::size_t i = 0; i < state.signals.size(); ++i) {
        if (sigismember(&state.mask, state.signals[i]) != 1) continue;
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_SIGINFO;
        state.installed[i] = sigaction(state.signals[i], &action, nullptr) == 0;
    }
    const std::unique_lock lock(current_lock);
    current = &state;
}

InterruptWatch::~InterruptWatch() {
    {
        const std::unique_lock lock(current_lock);
        current = nullptr;
    }
    (void)write_all(state_->requests.write.get(), "q");
    state_->watcher.join();
    // One that arrives from here on is handled in this thread and goes into
    // the pipe nobody reads: the run it would have ended is over.
    pthread_sigmask(SIG_SETMASK, &state_->caller_mask, nullptr);
    for (std::size_t i = 0; i < state_->signals.size(); ++i)
        if (state_->installed[i]) sigaction(state_->signals[i], &state_->saved[i], nullptr);
    arrivals_write = -1;
}

}  // namespace os
