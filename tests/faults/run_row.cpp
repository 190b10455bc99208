// Running one row: the suite (or 20 or 100 of it) started in the row's
// surroundings, waited for or interrupted, and judged by its exit, its
// standard error, its report (report_check.cpp) and what it left behind.
//
// The suite is started by support::start, not through the driver: a row needs
// its standard output as a file, closed, broken or a small non-blocking pipe,
// fewer capabilities or descriptors, 20 suites running at once, and a suite
// it can signal while it runs; the driver runs one child to its end.

#include "matrix.hpp"
#include "os/strays.hpp"
#include "report_check.hpp"
#include "support/built.hpp"
#include "support/files.hpp"
#include "support/launch.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace matrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::can_refuse_writes;
using support::describe;
using support::Exit;
using support::Stdout;
using support::wait_for;

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// A datagram socket bound at a path, that nobody reads while it lives: what is
// sent to it, descriptors included, stays in its queue.
class DatagramSocket {
public:
    explicit DatagramSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path)
            throw std::runtime_error("cannot make a socket at " + path);
        std::copy(path.begin(), path.end(), address.sun_path);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot bind a socket at " + path);
    }
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;
    ~DatagramSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// Where TMPDIR points: a directory made for the row, or one of the ways it can
// be wrong.
enum class Tmpdir { made, missing, linked, unwritable };

// What reaches the suite from outside once a tove runs (it noted its pid).
enum class Sent {
    nothing,
    sigint_to_group,  // as Ctrl-C sends it
    sigterm,
    wake_signals,  // SIGUSR1, SIGUSR2 and SIGALRM, from the test
};

// What a row's setting does to its run: its surroundings, how each suite is
// launched, how many run, what they are sent, and how the report is judged.
struct Does {
    Tmpdir tmpdir = Tmpdir::made;
    std::vector<std::string> args{};  // after the row's
    bool without_dac = false;         // skipped where CAP_DAC_OVERRIDE cannot be dropped
    bool without_ptrace = false;      // when running as root
    bool socket_keeper = false;       // a datagram socket at {pids}.sock, bound and never read
    int max_descriptors = 0;          // RLIMIT_NOFILE when not 0
    Stdout stdout_mode = Stdout::file;
    std::size_t runs = 1;
    bool in_a_row = false;  // the runs one after another, each started once the one before has ended
    Sent sent = Sent::nothing;
    bool junit = false;  // the report judged as JUnit (needs xmllint)
};

const Does& does(Setting setting) {
    static const std::vector<std::pair<Setting, Does>> table{
        {Setting::plain, {}},
        {Setting::tmpdir_missing, {.tmpdir = Tmpdir::missing}},
        {Setting::tmpdir_unwritable, {.tmpdir = Tmpdir::unwritable, .without_dac = true}},
        {Setting::tmpdir_linked, {.tmpdir = Tmpdir::linked}},
        {Setting::stdout_closed, {.stdout_mode = Stdout::closed}},
        {Setting::stdout_broken_pipe, {.stdout_mode = Stdout::broken_pipe}},
        {Setting::many_at_once, {.runs = 20}},
        {Setting::without_dac, {.without_dac = true}},
        {Setting::few_descriptors, {.max_descriptors = 64}},
        {Setting::stdout_nonblocking, {.stdout_mode = Stdout::nonblocking}},
        {Setting::many_in_a_row, {.runs = 100, .in_a_row = true}},
        {Setting::interrupt_group, {.sent = Sent::sigint_to_group}},
        {Setting::terminate, {.sent = Sent::sigterm}},
        {Setting::junit_report, {.args = {"--format", "junit"}, .junit = true}},
        {Setting::unprivileged, {.without_dac = true, .without_ptrace = true}},
        {Setting::socket_keeper, {.socket_keeper = true}},
        {Setting::wake_from_outside, {.sent = Sent::wake_signals}},
    };
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == setting; });
    if (found == table.end()) throw std::logic_error("a setting without its row in does()");
    return found->second;
}

}  // namespace

std::vector<std::string> suite_args(const Row& row) {
    std::vector<std::string> args = row.args;
    const std::vector<std::string>& added = does(row.setting).args;
    args.insert(args.end(), added.begin(), added.end());
    return args;
}

// One row's whole run, from its surroundings through each launch to what is
// left behind, read top to bottom in the order its checks depend on.
TEST_P(FaultMatrix, row) {  // NOLINT(readability-function-cognitive-complexity)
    const Row& row = GetParam();
    const Does& setting = does(row.setting);
    if (row.escapes_its_group && !os::finds_escaped_processes())
        GTEST_SKIP() << "this build cannot find a process that left its run's group, whether or not it holds "
                        "its pipes (no /proc, no subreaper): a stated limit (README, Platforms)";
    const support::TempDir work{"hook_chain_fault_" + row.name + "_"};
    Places places{work.path() / "tmp", work.path() / "outside", work.path() / "pids", built::no_tove,
                  work.path() / "kept"};
    if (setting.without_dac && !can_refuse_writes())
        GTEST_SKIP() << "running as root without the means to drop CAP_DAC_OVERRIDE";
    if (setting.junit && !fs::exists(xmllint_path))
        GTEST_SKIP() << xmllint_path << " is not installed (Debian: libxml2-utils)";
    if (setting.tmpdir == Tmpdir::missing) {
        places.tmpdir = work.path() / "missing";
    } else if (setting.tmpdir == Tmpdir::linked) {
        fs::create_directory(work.path() / "tmp-target");
        fs::create_directory_symlink(work.path() / "tmp-target", places.tmpdir);
    } else {
        fs::create_directory(places.tmpdir);
    }
    if (setting.tmpdir == Tmpdir::unwritable) {
        fs::permissions(places.tmpdir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    // What a planted link points at: it must outlive the sandbox it was planted in.
    fs::create_directories(places.outside / "keep");
    std::ofstream{places.outside / "keep" / "precious.txt"} << "still here\n";

    support::Launch launch;
    // Ours without any HOOK_CHAIN_ or temporary-directory setting (so the suite
    // runs with its default threads), plus the row's.
    launch.drop_inherited = [](std::string_view name) {
        return name.starts_with("HOOK_CHAIN_") || name == "TMPDIR" || name == "TMP" || name == "TEMP" ||
               name == "TEMPDIR";
    };
    launch.program = row.suite == Suite::faulty    ? built::faulty
                     : row.suite == Suite::no_tove ? built::no_tove_suite
                                                   : built::faulty_fixtures;
    for (const std::string& arg : suite_args(row)) launch.args.push_back(fill(arg, places));
    launch.env = {{"TMPDIR", places.tmpdir.string()}};
    if (!row.selector.empty()) launch.env.emplace_back("HOOK_CHAIN_FAULT", row.selector);
    if (!row.agents.empty()) launch.env.emplace_back("HOOK_CHAIN_FAULT_AGENT", row.agents);
    if (!row.text.empty()) launch.env.emplace_back("HOOK_CHAIN_FAULT_TEXT", fill(row.text, places));
    if (!row.with.empty()) launch.env.emplace_back("HOOK_CHAIN_FAULT_WITH", row.with);
    if (!row.fixture_fault.empty()) launch.env.emplace_back("HOOK_CHAIN_FIXTURE_FAULT", row.fixture_fault);
    // AddressSanitizer keeps up to 256 MiB of freed memory in quarantine by
    // default: its memory, not the suite's, so it is left out of the measure.
    if (row.peak_rss_mib != 0) launch.env.emplace_back("ASAN_OPTIONS", "quarantine_size_mb=0");
    launch.drop_dac = setting.without_dac;
    launch.drop_ptrace = setting.without_ptrace && ::geteuid() == 0;
    // Bound before the suite starts, never read, closed once it has ended.
    std::optional<DatagramSocket> keeper;
    if (setting.socket_keeper) keeper.emplace(places.pids.string() + ".sock");
    launch.max_descriptors = setting.max_descriptors;
    launch.stdout_mode = setting.stdout_mode;

    const bool in_a_row = setting.in_a_row;
    const bool interrupted = setting.sent == Sent::sigint_to_group || setting.sent == Sent::sigterm;
    const bool woken = setting.sent == Sent::wake_signals;
    const std::size_t runs = setting.runs;
    std::vector<pid_t> pids;
    std::vector<std::thread> copiers;
    const auto launch_one = [&](std::size_t i) {
        launch.stdout_path = work.path() / ("stdout." + std::to_string(i));
        launch.stderr_path = work.path() / ("stderr." + std::to_string(i));
        if (row.sized) {
            launch.args.resize(suite_args(row).size());
            launch.args.insert(launch.args.end(), {"--logfile", (work.path() / ("log." + std::to_string(i))).string()});
        }
        pids.push_back(support::start(launch, copiers));
    };
    if (!in_a_row)
        for (std::size_t i = 0; i < runs; ++i) launch_one(i);
    for (std::size_t i = 0; i < runs; ++i) {
        SCOPED_TRACE(runs > 1 ? "suite process " + std::to_string(i) : std::string{});
        if (in_a_row) launch_one(i);
        if (interrupted || woken) {
            // Once a tove runs (it noted its pid), not after some time.
            const auto give_up = std::chrono::steady_clock::now() + 120s;
            while (support::read_file_or_empty(places.pids).empty() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(10ms);
            ASSERT_FALSE(support::read_file_or_empty(places.pids).empty()) << "no tove started";
            if (setting.sent == Sent::sigint_to_group) {
                ::kill(-pids[i], SIGINT);
            } else if (woken) {
                for (const int signal : {SIGUSR1, SIGUSR2, SIGALRM}) ::kill(pids[i], signal);
            } else {
                ::kill(pids[i], SIGTERM);
            }
        }
        const auto exit = wait_for(pids[i], 300s);
        for (auto& copier : copiers) copier.join();  // the report is whole once the suite has gone
        copiers.clear();
        ASSERT_TRUE(exit) << "the suite did not end within 300 s and was killed";
        const std::string out = support::read_file_or_empty(work.path() / ("stdout." + std::to_string(i)));
        const std::string err = support::read_file_or_empty(work.path() / ("stderr." + std::to_string(i)));
        if (row.peak_rss_mib != 0) {
            EXPECT_LT(exit->peak_rss_kib, row.peak_rss_mib * 1024) << "peak resident set of the suite, KiB";
        }
        if (interrupted) {
            const int signal = setting.sent == Sent::sigint_to_group ? SIGINT : SIGTERM;
            EXPECT_EQ(describe(*exit), describe(Exit{true, signal})) << "stderr: " << err.substr(0, 2000);
            EXPECT_EQ(err, "") << "the suite wrote to its standard error";
            expect_interrupted_report(out, row, signal == SIGINT ? "SIGINT" : "SIGTERM",
                                      work.path() / ("report." + std::to_string(i) + ".xml"));
            if (HasFatalFailure() || HasNonfatalFailure())
                std::cerr << "---- suite output (first 8 KiB) ----\n" << out.substr(0, 8192) << '\n';
            continue;
        }
        const bool report_lost = launch.stdout_mode == Stdout::closed || launch.stdout_mode == Stdout::broken_pipe;
        const int expected_status = row.fails.empty() && !report_lost ? 0 : 101;
        EXPECT_EQ(describe(*exit), describe(Exit{false, expected_status})) << "stderr: " << err.substr(0, 2000);
        if (report_lost) {
            EXPECT_TRUE(err.starts_with("error: ")) << "stderr: " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one error line: " << err;
        } else {
            if (woken) {
                // From the test's own pid, which the row cannot name; pending
                // at once, they are handled in no fixed order.
                std::vector<std::string> expected_err;
                for (const char* name : {"SIGALRM", "SIGUSR1", "SIGUSR2"})
                    expected_err.push_back("hook_chain: ignored " + std::string(name) + " from process " +
                                           std::to_string(::getpid()) + ", which is no process of a run");
                std::vector<std::string> err_lines;
                for (std::istringstream lines{err}; std::getline(lines, err_lines.emplace_back());) {
                }
                err_lines.pop_back();
                std::sort(err_lines.begin(), err_lines.end());
                EXPECT_EQ(err_lines, expected_err) << "the suite's standard error: " << err;
            } else {
                EXPECT_EQ(err, fill(row.err, places)) << "the suite's standard error";
            }
            if (setting.junit)
                expect_junit_report(out, row, places, work.path() / ("report." + std::to_string(i) + ".xml"));
            else if (row.sized)
                expect_sized_report(out, support::read_file_or_empty(work.path() / ("log." + std::to_string(i))), row,
                                    places, work.path() / ("log." + std::to_string(i)));
            else
                expect_report(out, row, places);
            if (HasFatalFailure() || HasNonfatalFailure())
                std::cerr << "---- suite output (first 8 KiB) ----\n" << out.substr(0, 8192) << '\n';
        }
        if (in_a_row && (HasFatalFailure() || HasNonfatalFailure())) break;  // one failed run tells it all
    }

    // A process left behind would write into $HOME a second after its run; give
    // it the chance to bring a sandbox back, so that the check below would see it.
    if (row.selector.find(":background") != std::string::npos) std::this_thread::sleep_for(1500ms);
    if (setting.tmpdir == Tmpdir::missing) {
        EXPECT_FALSE(fs::exists(places.tmpdir)) << "the suite created its missing TMPDIR";
    } else {
        EXPECT_EQ(entries_of(places.tmpdir), std::vector<std::string>{}) << "sandboxes left in " << places.tmpdir;
    }
    EXPECT_EQ(support::read_file_or_empty(places.outside / "keep" / "precious.txt"), "still here\n")
        << "a directory outside the sandbox lost its file";
    // Nothing is written outside the sandboxes, whatever links tove planted.
    EXPECT_EQ(entries_of(places.outside), std::vector<std::string>{"keep"}) << "written into " << places.outside;
    EXPECT_EQ(entries_of(places.outside / "keep"), std::vector<std::string>{"precious.txt"})
        << "written into " << places.outside / "keep";
    // What --keep-failed keeps is a sandbox, never a link tove put in its place.
    for (const std::string& name : entries_of(places.kept))
        EXPECT_FALSE(fs::is_symlink(places.kept / name)) << "kept as a link: " << places.kept / name;
    if (row.selector.ends_with(":hang") || row.selector.find(":background") != std::string::npos) {
        const std::string pid_list = support::read_file_or_empty(places.pids);
        std::istringstream in{pid_list};
        int count = 0;
        for (pid_t pid = 0; in >> pid; ++count)
            EXPECT_TRUE(support::process_gone(pid)) << "tove process " << pid << " lives on";
        if (row.selector.ends_with(":hang") && !interrupted) {
            EXPECT_EQ(count, 2) << "the hanging tove and its child both started";
        } else {
            EXPECT_GE(count, 1) << "no process noted its pid";
        }
    }
}

}  // namespace matrix
