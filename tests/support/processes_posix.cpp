/*
 * Answers the tests' questions about processes with signals, waitpid and /proc, which must be
 * mounted for the descriptor count and the check for a gone process.
 */
#include "support/processes.hpp"

#include "support/files.hpp"

#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace support {

bool process_runs(long pid) {
    // Signal 0 delivers nothing and only checks that the process can be signalled.
    const bool runs = ::kill(static_cast<pid_t>(pid), 0) == 0;
    if (runs) ::kill(static_cast<pid_t>(pid), SIGKILL);
    return runs;
}

bool let_sigpipe_kill() { return std::signal(SIGPIPE, SIG_DFL) != SIG_ERR; }

bool become_subreaper() {
#if defined(__linux__)
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
    return false;
#endif
}

const Killed killed{-1, SIGKILL, "was killed by signal 9"};

bool has_unreaped_child() {
    pid_t seen = -1;
    do {
        seen = ::waitpid(-1, nullptr, WNOHANG);
    } while (seen < 0 && errno == EINTR);
    // 0 means a child still runs, a positive value is one just reaped.
    return seen >= 0 || errno != ECHILD;
}

std::size_t open_handle_count() {
    // The iterator's own descriptor is counted too, so compare two counts.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

bool process_gone(long pid) {
    using namespace std::chrono_literals;
    // 250 tries, 20 ms apart, make the five seconds.
    for (int tries = 0; tries < 250; ++tries) {
        std::string stat;
        try {
            stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::system_error&) {
            return true;  // it went between open and read
        }
        if (stat.empty()) return true;
        // The command name may itself hold a ")", so the last one counts: in "7 (a) b) Z 1" the
        // state Z stands two characters after it.
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace support
