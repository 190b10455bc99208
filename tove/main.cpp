// tove: messages between agents that share a hook host.

#include "commands.hpp"
#include "files.hpp"

#include <csignal>
#include <string_view>
#include <vector>

#ifndef TOVE_VERSION
#error "TOVE_VERSION must be defined by the build"
#endif

namespace {

constexpr std::string_view usage =
    "usage: tove <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  deliver AGENT SENDER   queue standard input as a message from SENDER to AGENT\n"
    "  hook-check             hook: hand waiting messages to the host; marks the agent busy\n"
    "  hook-idle              hook: mark the agent idle\n"
    "\n"
    "options:\n"
    "  -h, --help             show this help\n"
    "  -V, --version          show the version\n"
    "\n"
    "The data home is $VESK_HOME, else $HOME/.vesk. Hook commands read the hook\n"
    "event on standard input; its session_id, else $TOVE_SESSION_ID, names the agent.\n";

// Best effort: there is nothing useful to do when help text cannot be written.
void print(int fd, std::string_view text) noexcept {
    try {
        tove::write_all(fd, text, "");
    } catch (...) {
        return;
    }
}

constexpr int stdout_fd = 1;
constexpr int stderr_fd = 2;

int usage_error(std::string_view problem) noexcept {
    print(stderr_fd, "tove: ");
    print(stderr_fd, problem);
    print(stderr_fd, "\n\n");
    print(stderr_fd, usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that has gone away must show up as EPIPE from write, which the
    // hooks report, instead of a signal that ends them with a non-zero status
    // (Windows has no such signal: write fails with EPIPE there).
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        return usage_error("missing command");
    }
    const std::string_view command = args[0];
    if (command == "-h" || command == "--help") {
        print(stdout_fd, usage);
        return 0;
    }
    if (command == "-V" || command == "--version") {
        print(stdout_fd, "tove " TOVE_VERSION "\n");
        return 0;
    }
    if (command == "deliver") {
        if (args.size() != 3) {
            return usage_error("deliver takes exactly two arguments: AGENT SENDER");
        }
        return tove::deliver(args[1], args[2]);
    }
    if (command == "hook-check" || command == "hook-idle") {
        // Extra arguments are a mistake in the host's settings, but a hook
        // must still do its work and exit 0.
        if (args.size() != 1) {
            print(stderr_fd, "tove: ignoring extra arguments to a hook command\n");
        }
        return command == "hook-check" ? tove::hook_check() : tove::hook_idle();
    }
    return usage_error("unknown command");
}
