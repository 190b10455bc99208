// tove_faulty: the reference tove with exactly one fault, for the fault matrix.
//
//   HOOK_CHAIN_FAULT=RUN:ACTION   RUN is hook-check, hook-idle, hooks, deliver or any
//   HOOK_CHAIN_FAULT_AGENT=A,B    only the runs for these agents are faulty (optional)
//   HOOK_CHAIN_FAULT_TEXT=...     the action's argument (a file name, text, path...)
//   HOOK_CHAIN_FAULT_WITH=...     the second argument of `replace`
//   HOOK_CHAIN_FAULT_BARRIER=DIR:N  a faulty run first waits until N faulty runs
//                                 have reached DIR (one file each), so that
//                                 several suites are all under way at once
//
// The suite hands its environment to tove unchanged, so the matrix selects the
// fault by starting the suite with these variables. A run that the fault does not
// concern execs the reference tove in place of this process: it then is the
// reference, not an imitation of it. A faulty run either runs the reference as a
// child and perturbs what it did (prints more, keeps a sentinel, deletes a row,
// moves an inbox file...) or does something else instead (exits 3, is killed,
// floods, hangs). Keeping each fault a small edit of the real thing is what lets
// one fault fail one check and nothing else.
//
// Every unexpected condition here exits 125 with a line on standard error, so a
// broken fixture shows up as a wrong row instead of a quietly passing case.

#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifndef TOVE_REFERENCE
#error "TOVE_REFERENCE must name the reference tove"
#endif

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(std::string_view what) {
    const std::string line = "tove_faulty: " + std::string(what) + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(125);
}

// NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
[[noreturn]] void die_errno(std::string_view what) { die(std::string(what) + ": " + std::strerror(errno)); }

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string{} : std::string{value};
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            die_errno("cannot write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Takes the whole input before the fault acts, as tove does: the suite's write
// then never races this process's exit, and each row sees one outcome only.
void drain_input() {
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n == 0) return;
        if (n < 0 && errno != EINTR) die_errno("cannot read standard input");
    }
}

[[noreturn]] void exec_reference(char** argv) {
    argv[0] = const_cast<char*>(TOVE_REFERENCE);
    ::execv(TOVE_REFERENCE, argv);
    die_errno("cannot exec " TOVE_REFERENCE);
}

enum class Output { inherit, discard, capture };

struct Reference {
    int exit_code = 0;
    std::string stdout_bytes;  // only with Output::capture
};

// Runs the reference on our own arguments, input, environment and standard error.
Reference run_reference(char** argv, Output output) {
    std::array<int, 2> pipe_fds{-1, -1};
    if (output == Output::capture && ::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) die_errno("cannot create a pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die_errno("cannot fork");
    if (pid == 0) {
        if (output == Output::discard) {
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::_Exit(126);
        } else if (output == Output::capture) {
            if (::dup2(pipe_fds[1], STDOUT_FILENO) < 0) std::_Exit(126);
        }
        argv[0] = const_cast<char*>(TOVE_REFERENCE);
        ::execv(TOVE_REFERENCE, argv);
        std::_Exit(127);
    }
    Reference result;
    if (output == Output::capture) {
        ::close(pipe_fds[1]);
        std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                die_errno("cannot read the reference's output");
            }
            result.stdout_bytes.append(buffer.data(), static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) die_errno("cannot wait for the reference");
    }
    if (!WIFEXITED(status)) die("the reference tove did not exit normally");
    result.exit_code = WEXITSTATUS(status);
    return result;
}

fs::path data_home() {
    if (const std::string vesk = env_or_empty("VESK_HOME"); !vesk.empty()) return vesk;
    return fs::path{env_or_empty("HOME")} / ".vesk";
}

std::optional<std::string> read_file(const fs::path& path) {
    const std::ifstream in{path, std::ios::binary};
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) die("cannot write " + path.string());
}

// The agent whose perch binds the session, found the plain way: its info.json
// holds the session id. The suite's records are compact JSON, so a substring is
// exact enough and keeps the fixture from sharing tove's own lookup.
std::optional<std::string> agent_of_session(const std::string& session) {
    const std::string needle = R"("session_id":")" + session + '"';
    std::error_code ec;
    for (fs::directory_iterator it{data_home() / "tovery", ec}; !ec && it != fs::directory_iterator{};
         it.increment(ec)) {
        const auto info = read_file(it->path() / "info.json");
        if (info && info->find(needle) != std::string::npos) return it->path().filename().string();
    }
    return std::nullopt;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(separator), text.size());
        if (end != 0) parts.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return parts;
}

bool runs_match(std::string_view run, std::string_view subcommand) {
    if (run == "any") return true;
    if (run == "hooks") return subcommand == "hook-check" || subcommand == "hook-idle";
    return run == subcommand;
}

std::string escaped(std::string_view bytes);

// The spool of the perch, if there is one: a fault never creates it.
class Spool {
public:
    explicit Spool(const fs::path& path) {
        if (!fs::exists(path)) return;
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            die("cannot open " + path.string() + ": " + sqlite3_errmsg(db_));
        sqlite3_busy_timeout(db_, 5000);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool() { sqlite3_close_v2(db_); }

    explicit operator bool() const { return db_ != nullptr; }

    void execute(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error != nullptr ? error : "unknown error";
            sqlite3_free(error);
            die(std::string("cannot run \"") + sql + "\": " + text);
        }
    }

    std::vector<std::string> delivered_bodies() {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT body FROM messages WHERE delivered = 1 ORDER BY id", -1, &statement,
                               nullptr) != SQLITE_OK)
            die(std::string("cannot read the spool: ") + sqlite3_errmsg(db_));
        std::vector<std::string> bodies;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            bodies.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                                static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        return bodies;
    }

    // The table's statement, then every row as id|from_id|body|created_at|ttl_seconds|delivered,
    // each value passed through `shown`.
    std::string dump(std::string (*shown)(std::string_view value, int column)) {
        std::string out;
        const auto each = [&](const char* sql, int columns) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
                die(std::string("cannot read the spool: ") + sqlite3_errmsg(db_));
            while (sqlite3_step(statement) == SQLITE_ROW) {
                for (int i = 0; i < columns; ++i) {
                    const auto* text = sqlite3_column_text(statement, i);
                    out += (i == 0 ? "    " : "|");
                    const std::string_view value =
                        text == nullptr
                            ? std::string_view{"NULL"}
                            : std::string_view{reinterpret_cast<const char*>(text),
                                               static_cast<std::size_t>(sqlite3_column_bytes(statement, i))};
                    out += columns == 1 ? std::string(value) : shown(value, i);
                }
                out += '\n';
            }
            sqlite3_finalize(statement);
        };
        each("SELECT sql FROM sqlite_master ORDER BY name", 1);
        each("SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages ORDER BY id", 6);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

std::vector<fs::path> entries_of(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator{dir}) entries.push_back(entry.path());
    return entries;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) die("replace needs a non-empty HOOK_CHAIN_FAULT_TEXT");
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Both streams at once, a pipe's worth at a time: a reader that drained one
// stream to its end before the other would leave this process blocked on the
// second while it waits on the first.
void flood() {
    constexpr std::size_t total = 8u << 20;
    constexpr std::size_t line_size = 16;  // "%015zu\n": line numbers show any lost or repeated chunk
    constexpr std::size_t chunk = 65536;
    std::string out;
    std::string err;
    out.reserve(total);
    err.reserve(total);
    std::array<char, line_size + 1> line{};
    for (std::size_t n = 0; n < total / line_size; ++n) {
        std::snprintf(line.data(), line.size(), "%015zu\n", n);
        out.append(line.data(), line_size);
        err.append(line.data(), line_size);
    }
    for (std::size_t at = 0; at < total; at += chunk) {
        write_all(STDOUT_FILENO, std::string_view{out}.substr(at, chunk));
        write_all(STDERR_FILENO, std::string_view{err}.substr(at, chunk));
    }
}

// Never exits, and leaves a child that holds standard output and error open as
// well: stopping only the process the suite started would leave the suite
// waiting for the end of those pipes. Both pids go to `pid_file` so the matrix
// can see that none of them outlived the time limit.
[[noreturn]] void hang(const std::string& pid_file) {
    if (::fork() < 0) die_errno("cannot fork");
    {
        std::ofstream out{pid_file, std::ios::app};
        out << ::getpid() << '\n';
    }
    for (;;) ::pause();
}

// HOOK_CHAIN_FAULT_BARRIER: this run announces itself in DIR and waits for the
// others. Tests that start several suites use it to have every suite under way
// before any ends, whatever the machine's speed. The wait is bounded only by
// the test's own limit: a barrier that is never reached is a broken test.
void wait_at_barrier() {
    const std::string barrier = env_or_empty("HOOK_CHAIN_FAULT_BARRIER");
    if (barrier.empty()) return;
    const std::size_t colon = barrier.rfind(':');
    if (colon == std::string::npos) die("HOOK_CHAIN_FAULT_BARRIER must read DIR:N, got " + barrier);
    const fs::path dir = barrier.substr(0, colon);
    const auto expected = static_cast<std::ptrdiff_t>(std::stoul(barrier.substr(colon + 1)));
    write_file(dir / std::to_string(::getpid()), "");
    while (std::distance(fs::directory_iterator{dir}, fs::directory_iterator{}) < expected) ::usleep(10000);
}

// What a faulty run knows: its arguments, the fault's text, and the agent whose
// run it is, with that agent's paths.
struct Run {
    char** argv = nullptr;
    std::string text;                  // HOOK_CHAIN_FAULT_TEXT
    std::optional<std::string> agent;  // from deliver's argument or the session's perch
    fs::path perch;
    fs::path inbox;
    fs::path cache;
    bool existed = false;  // perch/text existed before the reference ran
};

// The reference does the run; a process it leaves behind (in the group, or out
// of it after setsid, with its standard streams closed like a daemon's unless
// `keep_pipes`) writes into $HOME a second later. Its pid goes to the fault's
// text.
int leave_behind(const Run& run, bool setsid, bool keep_pipes = false) {
    const Reference reference = run_reference(run.argv, Output::inherit);
    std::array<int, 2> noted{-1, -1};
    if (::pipe2(noted.data(), O_CLOEXEC) != 0) die_errno("cannot create a pipe");
    const pid_t child = ::fork();
    if (child < 0) die_errno("cannot fork");
    if (child == 0) {
        if (setsid && ::setsid() < 0) std::_Exit(125);
        {
            std::ofstream out{run.text, std::ios::app};
            out << ::getpid() << '\n';
        }
        ::close(noted[1]);  // noted: the parent may end
        if (!keep_pipes) {
            const int null = ::open("/dev/null", O_RDWR);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
        }
        ::sleep(1);  // NOLINT(concurrency-mt-unsafe): this program has one thread
        const fs::path late = fs::path{env_or_empty("HOME")} / "late";
        std::error_code ec;
        fs::create_directories(late, ec);
        std::ofstream{late / "written-after-the-run"} << "late\n";
        std::_Exit(0);
    }
    ::close(noted[1]);
    char byte = 0;
    while (::read(noted[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return reference.exit_code;
}

// A process that nothing ties to its case: no environment at all, its working
// directory `/`, no pipe of the run, a session of its own. It waits until its
// sandbox home has gone and then makes it again (`tove_faulty --linger HOME`,
// started by linger below); its pid goes to the fault's text.
[[noreturn]] void linger_in(const fs::path& home) {
    for (int tries = 0; tries < 3000 && fs::exists(home); ++tries) ::usleep(10000);
    std::error_code ec;
    fs::create_directories(home / "late", ec);
    std::ofstream{home / "late" / "written-after-the-removal"} << "late\n";
    std::_Exit(0);
}

int linger(const Run& run) {
    const Reference reference = run_reference(run.argv, Output::inherit);
    const std::string home = env_or_empty("HOME");
    const pid_t child = ::fork();
    if (child < 0) die_errno("cannot fork");
    if (child == 0) {
        if (::setsid() < 0) std::_Exit(125);
        const pid_t grandchild = ::fork();
        if (grandchild != 0) std::_Exit(grandchild < 0 ? 125 : 0);
        {
            std::ofstream out{run.text, std::ios::app};
            out << ::getpid() << '\n';
        }
        const int null = ::open("/dev/null", O_RDWR);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
        if (::chdir("/") != 0) std::_Exit(125);
        std::array<char*, 4> args{const_cast<char*>("/proc/self/exe"), const_cast<char*>("--linger"),
                                  const_cast<char*>(home.c_str()), nullptr};
        std::array<char*, 1> no_environment{nullptr};
        ::execve("/proc/self/exe", args.data(), no_environment.data());
        std::_Exit(125);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return reference.exit_code;
}

// A process in a session of its own that may not be looked into (not dumpable,
// as a setuid, setgid or file-capability program is by itself) keeps the run's
// standard output and error open for an hour; its pid goes to the fault's text.
int hold_undumpable(const Run& run) {
    const Reference reference = run_reference(run.argv, Output::inherit);
    std::array<int, 2> noted{-1, -1};
    if (::pipe2(noted.data(), O_CLOEXEC) != 0) die_errno("cannot create a pipe");
    const pid_t child = ::fork();
    if (child < 0) die_errno("cannot fork");
    if (child == 0) {
        if (::setsid() < 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) std::_Exit(125);
        {
            std::ofstream out{run.text, std::ios::app};
            out << ::getpid() << '\n';
        }
        ::close(noted[1]);
        for (int i = 0; i < 3600; ++i) ::sleep(1);  // NOLINT(concurrency-mt-unsafe): this program has one thread
        std::_Exit(0);
    }
    ::close(noted[1]);
    char byte = 0;
    while (::read(noted[0], &byte, 1) < 0 && errno == EINTR) {
    }
    write_all(STDOUT_FILENO, "a process of mine holds this pipe\n");
    return reference.exit_code;
}

// Standard output sent over a Unix socket (SCM_RIGHTS) to the datagram socket
// bound at TEXT, whose owner never receives it: no process holds it, and it
// stays open as long as that socket.
void send_stdout_away(const Run& run, Reference&) {
    write_all(STDOUT_FILENO, "my standard output is on its way elsewhere\n");
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die_errno("cannot create a socket");
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (run.text.size() >= sizeof to.sun_path) die("the socket path is too long: " + run.text);
    std::copy(run.text.begin(), run.text.end(), to.sun_path);
    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int out = STDOUT_FILENO;
    std::memcpy(CMSG_DATA(header), &out, sizeof out);
    if (::sendmsg(sock, &message, 0) != 1) die_errno("cannot send standard output to " + run.text);
    ::close(sock);
}

// TEXT is "MODE DIR...": directories made below the perch, nested, each given
// MODE once it holds the next. An earlier run's stay as they are.
void make_nested_with_mode(const Run& run) {
    std::istringstream words{run.text};
    std::string mode_text;
    words >> mode_text;
    const auto mode = static_cast<mode_t>(std::stoul(mode_text, nullptr, 8));
    std::vector<std::string> names;
    for (std::string name; words >> name;) names.push_back(name);
    if (names.empty()) die("mode needs HOOK_CHAIN_FAULT_TEXT=\"MODE DIR...\"");
    std::vector<fs::path> made;
    fs::path dir = run.perch;
    if (fs::exists(run.perch / names.front())) names.clear();
    for (const auto& name : names) {
        dir /= name;
        fs::create_directory(dir);
        write_file(dir / "file", "");
        made.push_back(dir);
    }
    for (const fs::path& made_dir : std::views::reverse(made))
        if (::chmod(made_dir.c_str(), mode) != 0) die_errno("cannot change the mode of " + made_dir.string());
}

// TEXT is "NAME:MIB:sparse|dense ...": files of MIB MiB left in the inbox,
// either a few bytes at each end and a hole between, or every byte written.
void leave_files(const Run& run) {
    std::istringstream words{run.text};
    for (std::string word; words >> word;) {
        const auto parts = split(word, ':');
        if (parts.size() != 3 || (parts[2] != "sparse" && parts[2] != "dense"))
            die("leave-files needs HOOK_CHAIN_FAULT_TEXT=\"NAME:MIB:sparse|dense ...\", got " + word);
        const auto size = static_cast<off_t>(std::stoul(parts[1])) << 20;
        const fs::path path = run.inbox / parts[0];
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die_errno("cannot create " + path.string());
        if (parts[2] == "sparse") {
            if (::ftruncate(fd, size) != 0) die_errno("cannot size " + path.string());
            write_all(fd, "head");
            if (::lseek(fd, size - 4, SEEK_SET) < 0) die_errno("cannot seek in " + path.string());
            write_all(fd, "tail");
        } else {
            const std::string block(std::size_t{1} << 20, 'd');
            for (off_t at = 0; at < size; at += static_cast<off_t>(block.size())) write_all(fd, block);
        }
        if (::close(fd) != 0) die_errno("cannot close " + path.string());
    }
}

// A fault either replaces the run (`instead`, returning the exit code) or runs
// the reference, its standard output treated as `output`, and then perturbs
// what it did (`after`, which may change the exit code too).
struct Fault {
    std::string_view action;
    int (*instead)(const Run&) = nullptr;
    void (*after)(const Run&, Reference&) = nullptr;
    Output output = Output::inherit;
};

void run_on_spool(const Run& run, const char* sql) {
    if (Spool spool{run.perch / "spool.db"}) spool.execute(sql);
}

// The reference, told the session by TOVE_SESSION_ID alone: its input is
// taken and replaced by an empty one, so the event's session plays no part.
[[noreturn]] void exec_reference_for_session(char** argv, const std::string& session) {
    drain_input();
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) die_errno("cannot replace standard input");
    ::close(null);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
    if (::setenv("TOVE_SESSION_ID", session.c_str(), 1) != 0) die_errno("cannot set TOVE_SESSION_ID");
    exec_reference(argv);
}

// Bytes as one line of a record: line ends and other controls escaped.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            std::array<char, 5> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
            out += hex.data();
        } else {
            out += c;
        }
    }
    return out;
}

// The run as it reached tove, for the test that pins what the default tier
// hands every run (tests/faults/default_tier_test.cpp): arguments, the suite's
// variables, the input, and every entry of the sandbox home with its bytes
// (the spool as its statement and rows). What differs between runs of the same
// suite is named instead of shown: the sandbox's path <home>, this program's
// path <tove>, the suite's pid <suite-pid>, the clock in an inbox file's name
// <ns>.
std::string record_of(char** argv, int argc, std::string_view input) {
    const std::string home = env_or_empty("HOME");
    const std::string suite_pid = std::to_string(::getppid());
    const std::string self = argv[0];
    const auto named = [&](std::string text) {
        if (!home.empty()) replace_all(text, home, "<home>");
        if (!self.empty()) replace_all(text, self, "<tove>");
        replace_all(text, "\"pid\":" + suite_pid + ",", "\"pid\":<suite-pid>,");
        return text;
    };
    std::string record = "run:";
    for (int i = 1; i < argc; ++i) record += " " + named(argv[i]);
    record += "\n";
    for (const char* name : {"HOME", "USERPROFILE", "VESK_HOME", "TOVE_SESSION_ID", "HOOK_CHAIN_CANARY"}) {
        const char* value = std::getenv(name);
        record += "  " + std::string(name) + (value == nullptr ? " unset" : "=" + named(value)) + "\n";
    }
    record += "  stdin: " + escaped(input) + "\n";
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator{home}) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        std::string name = entry.lexically_relative(home).generic_string();
        if (entry.parent_path().filename() == "inbox") {
            const std::size_t dash = name.rfind('-');
            const std::size_t slash = name.rfind('/');
            if (dash != std::string::npos && slash != std::string::npos && dash > slash)
                name = name.substr(0, slash + 1) + "<ns>" + name.substr(dash);
        }
        if (fs::is_directory(fs::symlink_status(entry))) {
            record += "  " + name + "/\n";
        } else if (entry.filename() == "spool.db") {
            // A row's time is the suite's 0, or the clock where deliver stored it.
            Spool spool{entry};
            record += "  " + name + ":\n" + named(spool.dump([](std::string_view value, int column) {
                          return column == 3 && value != "0" ? std::string{"<clock>"} : escaped(value);
                      }));
        } else {
            record += "  " + name + ": " + escaped(named(read_file(entry).value_or("(unreadable)"))) + "\n";
        }
    }
    return record;
}

// The session the first perch in name order is bound to, as a tove that takes
// whichever perch it finds first would use it (a sorted listing: a shell glob,
// Go's os.ReadDir).
std::string session_of_first_perch() {
    std::vector<fs::path> perches;
    for (const auto& entry : fs::directory_iterator{data_home() / "tovery"})
        if (entry.is_directory() && !entry.path().filename().string().starts_with(".")) perches.push_back(entry.path());
    if (perches.empty()) die("no perch in " + (data_home() / "tovery").string());
    std::sort(perches.begin(), perches.end());
    const auto info = read_file(perches.front() / "info.json");
    const std::string key = R"("session_id":")";
    const std::size_t at = info ? info->find(key) : std::string::npos;
    if (at == std::string::npos) die("no session_id in " + (perches.front() / "info.json").string());
    const std::size_t start = at + key.size();
    return info->substr(start, info->find('"', start) - start);
}

const std::array faults{
    // Instead of the run.
    Fault{"exit-early",
          [](const Run& run) {
              drain_input();
              write_all(STDERR_FILENO, run.text);
              return 3;
          }},
    Fault{"signal",
          [](const Run&) {
              drain_input();
              std::raise(SIGKILL);
              return 125;
          }},
    Fault{"close-stdin",
          [](const Run&) {
              // Waits until the input has arrived, so that the close always
              // follows the suite's write, and then never reads it.
              pollfd input{STDIN_FILENO, POLLIN, 0};
              while (::poll(&input, 1, -1) < 0) {
                  if (errno != EINTR) die_errno("cannot poll standard input");
              }
              ::close(STDIN_FILENO);
              return 0;
          }},
    Fault{"flood",
          [](const Run&) {
              drain_input();
              flood();
              return 0;
          }},
    Fault{"hang",
          [](const Run& run) -> int {
              drain_input();
              hang(run.text);
          }},

    // Instead of the run: how a run ends, what a tove may do that the suite
    // still has to judge soundly, with bounded memory and nothing left behind.
    Fault{"never-read",
          [](const Run& run) -> int {
              // Its input is never read: the reference takes the session from
              // TOVE_SESSION_ID instead, and does its work right.
              const int null = ::open("/dev/null", O_RDONLY);
              if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) die_errno("cannot replace standard input");
              ::close(null);
              exec_reference(run.argv);
          }},
    Fault{"refuse",
          [](const Run& run) {
              write_all(STDERR_FILENO, run.text);
              return 1;
          }},
    Fault{"flood-gib",
          [](const Run&) {
              // 1 GiB on standard output and 1 MiB on standard error, unread input.
              const std::string block(1u << 20, 'y');
              for (int i = 0; i < 1024; ++i) write_all(STDOUT_FILENO, block);
              write_all(STDERR_FILENO, block);
              return 0;
          }},
    Fault{"background", [](const Run& run) { return leave_behind(run, false); }},

    // Instead of the run: mistakes that only show beside other agents, with a
    // data home apart from the home, or with several messages.
    Fault{"first-perch",
          [](const Run& run) -> int {
              // Whatever the session, the first perch found is taken as the agent's.
              exec_reference_for_session(run.argv, session_of_first_perch());
          }},
    Fault{"ignore-vesk-home",
          [](const Run& run) -> int {
              // The data home is always $HOME/.vesk.
              // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
              if (::setenv("VESK_HOME", (fs::path{env_or_empty("HOME")} / ".vesk").c_str(), 1) != 0)
                  die_errno("cannot set VESK_HOME");
              exec_reference(run.argv);
          }},
    Fault{"oldest-only",
          [](const Run& run) {
              // Shows the oldest waiting row alone, as a query with LIMIT 1
              // would: the others are set aside while the reference runs.
              run_on_spool(run,
                           "UPDATE messages SET delivered = -1 WHERE delivered = 0 AND id <> "
                           "(SELECT MIN(id) FROM messages WHERE delivered = 0)");
              const int exit_code = run_reference(run.argv, Output::inherit).exit_code;
              run_on_spool(run, "UPDATE messages SET delivered = 0 WHERE delivered = -1");
              return exit_code;
          }},
    Fault{"record",
          [](const Run& run) -> int {
              // Appends the run's record (record_of) to TEXT, then hands the
              // run, its input included, to the reference.
              std::string input;
              std::array<char, 4096> buffer{};
              for (;;) {
                  const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
                  if (n == 0) break;
                  if (n < 0) {
                      if (errno == EINTR) continue;
                      die_errno("cannot read standard input");
                  }
                  input.append(buffer.data(), static_cast<std::size_t>(n));
              }
              int argc = 0;
              while (run.argv[argc] != nullptr) ++argc;
              {
                  std::ofstream out{run.text, std::ios::binary | std::ios::app};
                  out << record_of(run.argv, argc, input);
                  if (!out.flush()) die("cannot write " + run.text);
              }
              const std::string input_file = run.text + ".stdin";
              write_file(input_file, input);
              const int fd = ::open(input_file.c_str(), O_RDONLY);
              if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) die_errno("cannot replace standard input");
              ::close(fd);
              exec_reference(run.argv);
          }},
    Fault{"every-row",
          [](const Run& run) {
              // Shows every row, delivered or not, as a query without
              // WHERE delivered = 0 would, and marks them all delivered.
              run_on_spool(run, "UPDATE messages SET delivered = 0");
              return run_reference(run.argv, Output::inherit).exit_code;
          }},
    Fault{"background-setsid", [](const Run& run) { return leave_behind(run, true); }},
    Fault{"background-setsid-holding", [](const Run& run) { return leave_behind(run, true, true); }},
    Fault{"background-bare", linger},
    Fault{"background-undumpable", hold_undumpable},

    // After the reference.
    Fault{"exit", nullptr,
          [](const Run& run, Reference& reference) {
              write_all(STDERR_FILENO, run.text);
              reference.exit_code = 3;
          }},
    Fault{"print", nullptr, [](const Run& run, Reference&) { write_all(STDOUT_FILENO, run.text); }},
    Fault{"stderr", nullptr, [](const Run& run, Reference&) { write_all(STDERR_FILENO, run.text); }},
    Fault{"silent", nullptr, [](const Run&, Reference&) {}, Output::discard},
    Fault{"replace", nullptr,
          [](const Run& run, Reference& reference) {
              replace_all(reference.stdout_bytes, run.text, env_or_empty("HOOK_CHAIN_FAULT_WITH"));
              write_all(STDOUT_FILENO, reference.stdout_bytes);
          },
          Output::capture},
    // A slow tove that is right: HOOK_CHAIN_FAULT_TEXT milliseconds after its work.
    Fault{"slow", nullptr,
          [](const Run& run, Reference&) {
              std::this_thread::sleep_for(std::chrono::milliseconds{std::stol(run.text)});
          }},
    Fault{"print-mib", nullptr,
          [](const Run& run, Reference&) {
              // TEXT MiB more on standard output, one line without an end.
              const std::string block(std::size_t{1} << 20, 'z');
              for (unsigned long i = 0, mib = std::stoul(run.text); i < mib; ++i) write_all(STDOUT_FILENO, block);
          }},
    Fault{"touch", nullptr, [](const Run& run, Reference&) { write_file(run.perch / run.text, ""); }},
    Fault{"remove", nullptr, [](const Run& run, Reference&) { fs::remove(run.perch / run.text); }},
    Fault{"keep", nullptr,
          [](const Run& run, Reference&) {
              if (run.existed && !fs::exists(run.perch / run.text)) write_file(run.perch / run.text, "");
          }},
    Fault{"mkdir", nullptr,
          [](const Run& run, Reference&) {
              fs::remove(run.perch / run.text);
              fs::create_directory(run.perch / run.text);
          }},
    Fault{
        "undeliver", nullptr,
        [](const Run& run, Reference&) { run_on_spool(run, "UPDATE messages SET delivered = 0 WHERE delivered = 1"); }},
    Fault{"delete-delivered", nullptr,
          [](const Run& run, Reference&) { run_on_spool(run, "DELETE FROM messages WHERE delivered = 1"); }},
    Fault{"requeue", nullptr,
          [](const Run& run, Reference&) {
              run_on_spool(run,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                           "SELECT from_id, body, created_at, ttl_seconds, 0 FROM messages "
                           "WHERE delivered = 1");
          }},
    Fault{"reshow", nullptr,
          [](const Run& run, Reference&) {
              if (Spool spool{run.perch / "spool.db"}) {
                  for (const auto& body : spool.delivered_bodies()) write_all(STDOUT_FILENO, body + "\n");
              }
          }},
    Fault{"inbox-delete", nullptr,
          [](const Run& run, Reference&) {
              for (const auto& entry : entries_of(run.inbox)) fs::remove_all(entry);
          }},
    Fault{"inbox-move-out", nullptr,
          [](const Run& run, Reference&) {
              for (const auto& entry : entries_of(run.inbox)) fs::rename(entry, run.perch / entry.filename());
          }},
    Fault{"inbox-add-file", nullptr, [](const Run& run, Reference&) { write_file(run.inbox / run.text, ""); }},
    Fault{"inbox-add-link", nullptr,
          [](const Run& run, Reference&) { fs::create_directory_symlink(run.text, run.inbox / "outside"); }},
    Fault{"leave-files", nullptr, [](const Run& run, Reference&) { leave_files(run); }},
    Fault{"inbox-rename-rewrite", nullptr,
          [](const Run& run, Reference&) {
              for (const auto& entry : entries_of(run.inbox)) {
                  const fs::path seen = entry.string() + ".seen";
                  fs::rename(entry, seen);
                  write_file(seen, "__SEEN__\n");
              }
          }},
    Fault{"cache-into-perch", nullptr,
          [](const Run& run, Reference&) {
              if (fs::exists(run.cache)) fs::rename(run.cache, run.perch / ".session-cache");
          }},
    Fault{"cache-write", nullptr, [](const Run& run, Reference&) { write_file(run.cache, run.text); }},

    // After the reference: hostile leftovers.
    Fault{"cache-fifo", nullptr,
          [](const Run& run, Reference&) {
              fs::remove(run.cache);
              if (::mkfifo(run.cache.c_str(), 0600) != 0) die_errno("cannot make a named pipe");
          }},
    Fault{"cache-link", nullptr,
          [](const Run& run, Reference&) {
              fs::remove(run.cache);
              fs::create_symlink(run.text, run.cache);
          }},
    Fault{"lock-perch", nullptr,
          [](const Run& run, Reference&) {
              // The sentinel stays, and nobody without the power to bypass
              // permissions can see whether it does.
              if (!fs::exists(run.perch / run.text)) write_file(run.perch / run.text, "");
              if (::chmod(run.perch.c_str(), 0) != 0) die_errno("cannot lock the perch");
          }},
    Fault{"mode", nullptr, [](const Run& run, Reference&) { make_nested_with_mode(run); }},
    Fault{"home-mkdir-instead", nullptr,
          [](const Run& run, Reference&) {
              // A directory TEXT in the home, and no .idle-ready in the perch.
              fs::create_directory(fs::path{env_or_empty("HOME")} / run.text);
              fs::remove(run.perch / ".idle-ready");
          }},
    Fault{"send-stdout-away", nullptr, send_stdout_away},
    Fault{"signal-suite", nullptr,
          [](const Run& run, Reference& reference) {
              // TEXT is "SIGNAL [EXIT]": the perch's info.json names the
              // listener's pid, the suite's own, which is woken with SIGNAL
              // as a messaging tool wakes its listener; EXIT replaces the code.
              std::istringstream words{run.text};
              std::string name;
              int code = -1;
              words >> name >> code;
              const std::array<std::pair<std::string_view, int>, 8> signals{{{"USR1", SIGUSR1},
                                                                             {"USR2", SIGUSR2},
                                                                             {"ALRM", SIGALRM},
                                                                             {"HUP", SIGHUP},
                                                                             {"TERM", SIGTERM},
                                                                             {"QUIT", SIGQUIT},
                                                                             {"TSTP", SIGTSTP},
                                                                             {"RTMIN", SIGRTMIN}}};
              const auto* const signal =
                  std::find_if(signals.begin(), signals.end(), [&](const auto& known) { return known.first == name; });
              if (signal == signals.end()) die("signal-suite needs HOOK_CHAIN_FAULT_TEXT=\"SIGNAL [EXIT]\"");
              const std::string info = read_file(run.perch / "info.json").value_or("");
              const std::size_t at = info.find("\"pid\":");
              if (at == std::string::npos) die("no pid in " + (run.perch / "info.json").string());
              const pid_t listener = static_cast<pid_t>(std::stol(info.substr(at + 6)));
              if (::kill(listener, signal->second) != 0) die_errno("cannot signal the listener");
              if (code >= 0) reference.exit_code = code;
          }},
    Fault{"home-link", nullptr,
          [](const Run& run, Reference&) {
              // The home itself, the sandbox, goes; a link to TEXT takes its place.
              const fs::path home = env_or_empty("HOME");
              if (home.empty()) die("home-link needs HOME");
              fs::remove_all(home);
              fs::create_directory_symlink(run.text, home);
          }},
};

int run_fault(int argc, char** argv) {
    const std::string selector = env_or_empty("HOOK_CHAIN_FAULT");
    if (selector.empty() || argc < 2) exec_reference(argv);
    const std::size_t colon = selector.find(':');
    if (colon == std::string::npos) die("HOOK_CHAIN_FAULT must read RUN:ACTION, got " + selector);
    const std::string run_name = selector.substr(0, colon);
    const std::string action = selector.substr(colon + 1);
    // Checked on every run, so a misspelt row fails loudly instead of running clean.
    const auto* const fault =
        std::find_if(faults.begin(), faults.end(), [&](const Fault& f) { return f.action == action; });
    if (fault == faults.end()) die("unknown fault action " + action);
    if (run_name != "any" && run_name != "hooks" && run_name != "hook-check" && run_name != "hook-idle" &&
        run_name != "deliver")
        die("unknown run " + run_name);
    const std::string subcommand = argv[1];
    if (!runs_match(run_name, subcommand)) exec_reference(argv);

    Run run;
    run.argv = argv;
    run.text = env_or_empty("HOOK_CHAIN_FAULT_TEXT");
    if (subcommand == "deliver" && argc > 2) run.agent = argv[2];
    if (subcommand != "deliver") run.agent = agent_of_session(env_or_empty("TOVE_SESSION_ID"));
    if (const auto scope = split(env_or_empty("HOOK_CHAIN_FAULT_AGENT"), ','); !scope.empty()) {
        if (!run.agent || std::find(scope.begin(), scope.end(), *run.agent) == scope.end()) exec_reference(argv);
    }
    run.perch = run.agent ? data_home() / "tovery" / *run.agent : fs::path{};
    run.inbox = run.perch / "inbox";
    run.cache = data_home() / "tovery" / ".session-cache";

    wait_at_barrier();
    if (fault->instead != nullptr) return fault->instead(run);
    if (!run.agent) die("no perch for this run");
    run.existed = fs::exists(run.perch / run.text);
    Reference reference = run_reference(argv, fault->output);
    fault->after(run, reference);
    return reference.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string_view(argv[1]) == "--linger") linger_in(argv[2]);
        return run_fault(argc, argv);
    } catch (const std::exception& error) {
        die(error.what());
    }
}
