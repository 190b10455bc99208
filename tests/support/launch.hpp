#pragma once
// Starts a program and leaves it running, for what the driver does not offer:
// a standard output that is a file, closed, a pipe with no reader, or a small
// non-blocking pipe; fewer capabilities or descriptors; many children at once;
// a child the test signals while it runs (the driver runs one child to its end
// and returns). The child gets a process group of its own, /dev/null as input,
// its standard error in a file, and starts with no signal blocked or ignored.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace support {

enum class Stdout {
    file,         // written to stdout_path
    closed,       // descriptor 1 not open at all
    broken_pipe,  // a pipe whose reading end is already closed
    nonblocking,  // a one-page pipe set O_NONBLOCK, copied into stdout_path by a thread
};

struct Launch {
    std::string program{};  // absolute
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};  // set over the inherited ones
    // Inherited variables for which this says true are left out.
    std::function<bool(std::string_view name)> drop_inherited{};
    std::filesystem::path stdout_path{};
    std::filesystem::path stderr_path{};
    Stdout stdout_mode = Stdout::file;
    bool drop_dac = false;     // run without the capabilities that let root write anywhere
    bool drop_ptrace = false;  // and without the one that lets root look into any process
    int max_descriptors = 0;   // RLIMIT_NOFILE when not 0
};

struct Exit {
    bool signaled = false;
    int code = 0;           // exit status, or the signal
    long peak_rss_kib = 0;  // of the child and the processes it waited for
};

// "exit N" or "killed by signal N".
std::string describe(const Exit& exit);

// Starts the child and returns its pid, which is also its process group. The
// copier of a non-blocking standard output is added to `copiers`: join them
// once the child has ended, and the output file is whole.
pid_t start(const Launch& launch, std::vector<std::thread>& copiers);

// Waits for the child; past `limit` its whole process group is killed and the
// result is nullopt, so a hang fails a test instead of blocking it.
std::optional<Exit> wait_for(pid_t pid, std::chrono::seconds limit);

// Can this process make a directory that a child cannot write into? Not as
// root unless the capabilities that bypass permissions can be dropped.
bool can_refuse_writes();

}  // namespace support
