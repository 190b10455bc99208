/*
 * Forks a child with a chosen standard output, limits and environment, then polls for its end. The
 * parent builds the argument and environment arrays and opens the files and pipes; the child only
 * rearranges descriptors, drops what was asked and execs. Setup that fails in the child shows as
 * exit status 124, a failed exec as 127. The child moves itself into its own process group, which
 * lets the wait kill the whole group by the negative pid once the limit has passed.
 */
#include "support/launch.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves declaring environ to the program (glibc does only under _GNU_SOURCE).
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace support {

using namespace std::chrono_literals;

std::string describe(const Exit& exit) {
    return exit.signaled ? "killed by signal " + std::to_string(exit.code) : "exit " + std::to_string(exit.code);
}

namespace {

std::vector<std::string> environment_for(const Launch& launch) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        const std::string_view name = text.substr(0, text.find('='));
        if (launch.drop_inherited && launch.drop_inherited(name)) continue;
        bool replaced = false;
        // A variable that launch.env sets is skipped here and appended below: with two entries of
        // one name, a lookup would commonly find the inherited one first. drop_inherited is not
        // asked about the ones set.
        for (const auto& set : launch.env) replaced = replaced || set.first == name;
        if (!replaced) env.emplace_back(text);
    }
    for (const auto& [name, value] : launch.env) env.push_back(name + "=" + value);
    return env;
}

// The child's side of start(), between fork and exec: system calls only.
[[noreturn]] void exec_child(const Launch& launch, int out, int err, int broken, int slow, char* const* argv,
                             char* const* envp) {
    ::setpgid(0, 0);
    // Dropping from the bounding set takes effect at the execve, where a root process gets its
    // capabilities back only within that set.
    if (launch.drop_dac && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
        ::_exit(124);
    if (launch.drop_ptrace && ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0) != 0) ::_exit(124);
    const rlimit descriptors{static_cast<rlim_t>(launch.max_descriptors), static_cast<rlim_t>(launch.max_descriptors)};
    // Descriptors already open above the new limit stay usable, so out and err can still be
    // duplicated below.
    if (launch.max_descriptors != 0 && ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(124);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The duplicates that dup2 makes lack close-on-exec, so they survive the exec while the
    // originals are closed by it.
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(124);
    switch (launch.stdout_mode) {
        case Stdout::file:
            if (::dup2(out, STDOUT_FILENO) < 0) ::_exit(124);
            break;
        case Stdout::closed: ::close(STDOUT_FILENO); break;
        case Stdout::broken_pipe:
            if (::dup2(broken, STDOUT_FILENO) < 0) ::_exit(124);
            break;
        case Stdout::nonblocking:
            if (::dup2(slow, STDOUT_FILENO) < 0) ::_exit(124);
            break;
    }
    // Whatever the test process ignores, the child starts with the defaults,
    // SIGPIPE above all.
    ::signal(SIGPIPE, SIG_DFL);
    for (const int interrupt : {SIGINT, SIGTERM, SIGHUP}) ::signal(interrupt, SIG_DFL);
    // The signal mask outlives an exec, as ignored signals do, so it has to be emptied here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): one thread after fork
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

}  // namespace

// fork rather than posix_spawn: the child may need a closed standard output and
// fewer capabilities or descriptors, which file actions cannot give. Everything
// is prepared before the fork; the child makes system calls only.
pid_t start(const Launch& launch, std::vector<std::thread>& copiers) {
    std::vector<std::string> argv_text{launch.program};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    const std::vector<std::string> env_text = environment_for(launch);
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    // The pointers refer into argv_text, and those in envp into env_text, so neither vector may
    // change or go before the fork.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (const auto& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const int out = launch.stdout_mode == Stdout::file
                        ? ::open(launch.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                        : -1;
    const int err = ::open(launch.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::array<int, 2> broken{-1, -1};
    if (launch.stdout_mode == Stdout::broken_pipe) {
        if (::pipe2(broken.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        ::close(broken[0]);  // nobody will ever read it
    }
    std::array<int, 2> slow{-1, -1};
    if (launch.stdout_mode == Stdout::nonblocking) {
        if (::pipe2(slow.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        // Only the writing end is made non-blocking: with 4096 unread bytes in the pipe the
        // child's next write fails with EAGAIN, while the copier's read still waits for data.
        const int flags = ::fcntl(slow[1], F_GETFL);
        if (flags < 0 || ::fcntl(slow[1], F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(slow[1], F_SETPIPE_SZ, 4096) < 0)
            throw std::system_error(errno, std::generic_category(), "cannot make a small non-blocking pipe");
    }
    if ((launch.stdout_mode == Stdout::file && out < 0) || err < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open the child's output files");

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot fork");
    if (pid == 0) exec_child(launch, out, err, broken[1], slow[1], argv.data(), envp.data());
    if (out >= 0) ::close(out);
    ::close(err);
    if (broken[1] >= 0) ::close(broken[1]);
    // The parent's copy of the writing end must be closed, or the copier would never see end of
    // file.
    if (slow[1] >= 0) {
        ::close(slow[1]);
        // Captures by value, since the thread may outlive launch. It ends when the last holder of
        // the writing end is gone, which includes any process the child left behind with that
        // descriptor.
        copiers.emplace_back([from = slow[0], to = launch.stdout_path] {
            std::ofstream file{to, std::ios::binary};
            std::array<char, 4096> buffer{};
            for (;;) {
                const ssize_t n = ::read(from, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                file.write(buffer.data(), n);
            }
            ::close(from);
        });
    }
    return pid;
}

std::optional<Exit> wait_for(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        struct rusage usage {};
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            if (WIFSIGNALED(status)) return Exit{true, WTERMSIG(status), usage.ru_maxrss};
            return Exit{false, WEXITSTATUS(status), usage.ru_maxrss};
        }
        if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        // The clock is checked after the child, so one that ended during the last 20 ms sleep is
        // still reported as an Exit, and even a limit of 0 gives it one look. Past the limit the
        // child is reaped as well as killed, so no zombie stays.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

bool can_refuse_writes() {
    if (::geteuid() != 0) return true;
    // The drop is tried in a forked child because it cannot be undone in the process that makes
    // it. Status 0 means it worked; a failed fork counts as no.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace support
