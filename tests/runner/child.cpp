/*
 * Starts a program with posix_spawn, collects what it writes to standard output and standard
 * error, and reports how it ended. Two pipes carry the output: the child gets the write ends as
 * descriptors 1 and 2, and the parent closes its own copies right after the spawn so that end of
 * file can arrive. The parent then reads both pipes to their end and waits for the child last, so
 * a child with much output is not left blocked on a full pipe. Failed system calls become
 * std::system_error exceptions.
 */
#include "child.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace runner_test {
namespace {

// Takes the reason from errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Owns both ends and closes what is still open when it goes out of scope. An end set to -1 counts
// as closed, so closing it again does nothing.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot create pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Inherited entries named in changes are dropped first and those with a value appended after, so
// an old entry cannot sit beside its replacement.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == name;
        if (!replaced) env.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// The pointers lead into the strings of texts, which must outlive them unchanged. The closing null
// ends the list, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const EnvChanges& env, Stdout mode) {
    Pipe out;
    Pipe err;
    if (mode == Stdout::broken_pipe) out.close_read();
    if (mode == Stdout::nonblocking) {
        const int flags = ::fcntl(out.write, F_GETFL);
        if (flags < 0 || ::fcntl(out.write, F_SETFL, flags | O_NONBLOCK) != 0) fail("cannot set O_NONBLOCK");
        if (::fcntl(out.write, F_SETPIPE_SZ, 4096) < 0) fail("cannot shrink the pipe");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (mode == Stdout::closed) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
        // dup2 leaves descriptor 1 without close-on-exec, while the pipe's own descriptors vanish
        // at exec.
        posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<std::string> environment = child_environment(env);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(environment);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, arg_pointers.data(),
                                      env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno, which is where fail looks.
    if (spawned != 0) {
        errno = spawned;
        fail("cannot spawn child");
    }
    out.close_write();
    err.close_write();

    ChildResult result;
    // poll skips negative descriptors, so with broken_pipe, where out.read is already -1, just err
    // is read.
    std::array<pollfd, 2> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            fail("cannot poll child output");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail("cannot read child output");
            if (got == 0) {
                fds[i].fd = -1;  // the Pipe closes it
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("cannot wait for child");
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

}  // namespace runner_test
