// Windows: a child is started suspended with CreateProcessW, given exactly its
// three pipe ends (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), put in a job object of
// its own that kills everything in it when its last handle closes, and only
// then resumed, so nothing it starts can run outside the job. The job is what
// a process group is elsewhere: ending the run terminates the job, and no
// process of it can leave it (breaking away is not allowed). The pid names
// the child in a table of ours, which holds its process and job handles until
// it is reaped.
//
// A process can still be started outside every job of a run: as the child of
// another process, the suite say, which a tove can open and name as the
// parent (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS); it then takes that parent's
// job. So the suite runs in a kill-on-close job of its own (SuiteJob), the
// jobs of its runs nested in it: such a process is in it, found there while
// the suite runs (children()) and ended with the suite at the latest.
#include "os/environment.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/strays.hpp"

#include "os/command_line.hpp"
#include "os/windows.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace os {
namespace {

// What a process ended by us exits with, and how it is reported: as a
// process killed (by SIGKILL, 9) elsewhere.
constexpr UINT killed_code = 0xC000013Au;  // STATUS_CONTROL_C_EXIT, what Ctrl-C leaves
constexpr int killed_signal = 9;

struct Child {
    win::Handle process;
    win::Handle job;
    bool killed = false;  // we ended it before it ended on its own
};

struct Children {
    std::mutex mutex;
    std::map<Pid, std::shared_ptr<Child>> by_pid;
};

Children& children_table() {
    static Children instance;
    return instance;
}

std::shared_ptr<Child> child_of(Pid pid) {
    const std::lock_guard lock(children_table().mutex);
    const auto it = children_table().by_pid.find(pid);
    return it == children_table().by_pid.end() ? nullptr : it->second;
}

bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

DWORD active_processes(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
    return info.ActiveProcesses;
}

// Handles made inheritable for one spawn live only under this lock, so no
// other spawn (on a system that passes more than the listed handles) can take
// them along. A spawn holds it until its child is in its job and in our
// table, so what is told a stray under it (stray_of_the_suite) is not a
// child of a spawn in progress.
std::mutex& spawn_lock() {
    static std::mutex lock;
    return lock;
}

// The job the suite itself runs in, from its first spawn on (become_subreaper):
// kill-on-close, and with no way out, so that everything started as ours is
// in it, whoever started it. A tove may start a process as the suite's own
// child (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS with a handle to the suite):
// such a process takes its parent's job, this one, not its tove's, and
// without it would outlive the run. Nothing outlives the suite's last
// handle, which goes when the suite ends, however it ends.
struct SuiteJob {
    std::atomic<HANDLE> job{nullptr};  // nullptr until made, or when this process could not be put in one
};

SuiteJob& suite_job() {
    static SuiteJob instance;
    return instance;
}

// The process `pid` opened with `access`, when it is in the suite's job: a pid
// read from the job's list may have been taken by another process since its
// own ended, and nothing outside the job is ever touched.
win::Handle open_ours(Pid pid, DWORD access) {
    const HANDLE job = suite_job().job.load();
    if (job == nullptr) return {};
    win::Handle process{::OpenProcess(access | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid))};
    BOOL in_job = FALSE;
    if (!process.valid() || !::IsProcessInJob(process.get(), job, &in_job) || !in_job) return {};
    return process;
}

// The tove run whose job holds `process`; -1 when none does.
Pid run_holding(HANDLE process) {
    const std::lock_guard lock(children_table().mutex);
    for (const auto& [leader, child] : children_table().by_pid) {
        BOOL in_job = FALSE;
        if (::IsProcessInJob(process, child->job.get(), &in_job) && in_job) return leader;
    }
    return -1;
}

// The process `pid` opened with `access` when it is a stray of the suite: in
// its job, and neither a tove run nor in the job of one, nor a child that a
// spawn is still putting in its job (checked under the spawn lock, which the
// caller holds).
win::Handle stray_of_the_suite(Pid pid, DWORD access) {
    if (child_of(pid)) return {};
    win::Handle process = open_ours(pid, access);
    if (!process.valid() || run_holding(process.get()) != -1) return {};
    return process;
}

class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        (void)::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::vector<wchar_t> environment_block(char* const* envp) {
    std::vector<wchar_t> block;
    for (char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        const std::wstring wide = win::wide(*entry);
        block.insert(block.end(), wide.begin(), wide.end());
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

int make_pipe(Pipe& pipe) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // Not inheritable: only the copies made for one spawn are.
    if (!::CreatePipe(&read, &write, nullptr, 0)) return win::last_errno();
    const int read_fd = win::adopt(read, false);
    if (read_fd < 0) {
        ::CloseHandle(write);
        return errno;
    }
    pipe.read = Fd{read_fd};
    const int write_fd = win::adopt(write, true);
    if (write_fd < 0) return errno;
    pipe.write = Fd{write_fd};
    try {
        win::note_pipe_end(read_fd, false);
        win::note_pipe_end(write_fd, true);
    } catch (...) {
        return ENOMEM;
    }
    return 0;
}

int set_nonblocking(int fd) noexcept { return win::pump(fd); }

std::size_t pipe_backlog(int fd) noexcept { return win::pumped_backlog(fd); }

int spawn(const ChildSetup& setup, Pid& pid) {
    try {
        const std::wstring program = win::wide(setup.program);
        std::vector<std::string> args;
        if (setup.argv != nullptr && setup.argv[0] != nullptr)
            for (char* const* arg = setup.argv + 1; *arg != nullptr; ++arg) args.emplace_back(*arg);
        std::wstring line = win::wide(command_line(setup.program, args));
        std::vector<wchar_t> environment = environment_block(setup.envp);

        const std::lock_guard held(spawn_lock());
        std::vector<win::Handle> inherited;
        std::vector<HANDLE> list;
        HANDLE standard[3] = {};
        const int fds[3] = {setup.in, setup.out, setup.err};
        for (int i = 0; i < 3; ++i) {
            const HANDLE ours = win::handle_of(fds[i]);
            if (ours == nullptr) return EBADF;
            // One inheritable copy per distinct handle: the list takes each once.
            for (int j = 0; j < i; ++j)
                if (win::handle_of(fds[j]) == ours) standard[i] = standard[j];
            if (standard[i] != nullptr) continue;
            HANDLE copy = nullptr;
            if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                                   DUPLICATE_SAME_ACCESS))
                return win::last_errno();
            inherited.emplace_back(copy);
            list.push_back(copy);
            standard[i] = copy;
        }

        const AttributeList attributes(1);
        if (attributes.get() == nullptr) return win::last_errno();
        if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                         list.size() * sizeof(HANDLE), nullptr, nullptr))
            return win::last_errno();

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard[0];
        startup.StartupInfo.hStdOutput = standard[1];
        startup.StartupInfo.hStdError = standard[2];
        startup.lpAttributeList = attributes.get();

        win::Handle job{::CreateJobObjectW(nullptr, nullptr)};
        if (!job.valid()) return win::last_errno();
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // Everything in the job dies with its last handle, even if we die
        // first; a crash ends the process instead of waiting on a dialog.
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            return win::last_errno();

        // Its own process group and no console: a Ctrl-C at our console is
        // ours to handle, and we end the child.
        const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                            CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(), nullptr,
                              &startup.StartupInfo, &info))
            return win::last_errno();
        win::Handle process{info.hProcess};
        const win::Handle thread{info.hThread};
        if (!::AssignProcessToJobObject(job.get(), process.get())) {
            const int error = win::last_errno();
            ::TerminateProcess(process.get(), killed_code);
            return error;
        }
        if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const int error = win::last_errno();
            ::TerminateJobObject(job.get(), killed_code);
            return error;
        }
        auto child = std::make_shared<Child>();
        child->process = std::move(process);
        child->job = std::move(job);
        pid = static_cast<Pid>(info.dwProcessId);
        const std::lock_guard lock(children_table().mutex);
        children_table().by_pid[pid] = std::move(child);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

struct ExitWatch::State {
    Pid child = 0;
};

ExitWatch::ExitWatch(Pid child) : state_(std::make_unique<State>(State{child})) {
    const auto known = child_of(child);
    HANDLE copy = nullptr;
    if (!known || !::DuplicateHandle(::GetCurrentProcess(), known->process.get(), ::GetCurrentProcess(), &copy,
                                     SYNCHRONIZE, FALSE, 0)) {
        error_ = known ? win::last_errno() : ESRCH;
        return;
    }
    read_ = Fd{win::watch_object(copy)};
    if (!read_.valid()) error_ = errno;
}

ExitWatch::~ExitWatch() = default;

bool ExitWatch::ended() noexcept {
    const auto known = child_of(state_->child);
    return !known || has_ended(known->process.get());
}

SigpipeBlock::SigpipeBlock() noexcept = default;
SigpipeBlock::~SigpipeBlock() = default;
// A write to a pipe whose reader has gone fails with EPIPE; no signal is raised.
void SigpipeBlock::consume_raised() const noexcept {}

void kill_group(Pid group) noexcept {
    const auto known = child_of(group);
    if (!known) return;
    if (!has_ended(known->process.get())) known->killed = true;
    ::TerminateJobObject(known->job.get(), killed_code);
}

void kill_process(Pid pid) noexcept {
    if (const auto known = child_of(pid)) {
        if (!has_ended(known->process.get())) known->killed = true;
        ::TerminateProcess(known->process.get(), killed_code);
        return;
    }
    try {
        // Not one we started: a process in the suite's job all the same
        // (children()). One in the job of a run is ended with that run; what
        // is ended here is told a stray and ended under one hold of the spawn
        // lock, so that neither a spawn in progress nor a new child that took
        // the pid of a stray just ended is ever hit.
        const std::lock_guard held(spawn_lock());
        if (const win::Handle process = stray_of_the_suite(pid, PROCESS_TERMINATE); process.valid())
            ::TerminateProcess(process.get(), killed_code);
    } catch (...) {
    }
}

// A tove run's pid names its job; a process in that job belongs to the run.
Pid group_of(Pid pid) noexcept {
    if (child_of(pid)) return pid;
    try {
        const win::Handle process = open_ours(pid, 0);
        return process.valid() ? run_holding(process.get()) : -1;
    } catch (...) {
        return -1;
    }
}

bool group_alive(Pid group) noexcept {
    const auto known = child_of(group);
    return known && active_processes(known->job.get()) > 0;
}

ExitStatus reap(Pid pid) noexcept {
    const auto known = child_of(pid);
    if (!known) {
        // One of the suite's job that we did not start: nothing to reap, but
        // it is waited for (bounded) so that it is gone when we go on.
        try {
            if (const win::Handle process = open_ours(pid, SYNCHRONIZE); process.valid())
                ::WaitForSingleObject(process.get(), 5000);
        } catch (...) {
        }
        return {};
    }
    ::WaitForSingleObject(known->process.get(), INFINITE);
    DWORD code = 0;
    ExitStatus status{};
    if (::GetExitCodeProcess(known->process.get(), &code)) {
        if (known->killed && code == killed_code)
            status = {false, -1, killed_signal};
        else
            status = {true, static_cast<int>(code), 0};
    }
    // Whatever the job still holds is ended, and waited for (bounded, as a
    // process stuck in the system must not hold us) before its handle goes.
    for (int tries = 0; tries < 5000 && active_processes(known->job.get()) > 0; ++tries) {
        ::TerminateJobObject(known->job.get(), killed_code);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        const std::lock_guard lock(children_table().mutex);
        children_table().by_pid.erase(pid);
    }
    return status;
}

// The job went with its leader (reap): nothing is left to reap.
void reap_group(Pid /*group*/) noexcept {}

Pid reap_any() noexcept { return -1; }

bool finds_escaped_processes() noexcept { return true; }

// Windows has no subreaper; the suite's own job (SuiteJob) stands for one.
void become_subreaper() noexcept {
    // Made once, by whichever spawn comes first, as a static is: with
    // std::call_once here, a test whose 16 threads make their first spawns
    // at once ended once in std::terminate under wine.
    static const bool made = [] {
        win::Handle job{::CreateJobObjectW(nullptr, nullptr)};
        if (!job.valid()) return false;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        // Inside a job of its own (a CI runner's, say) it nests (Windows 8
        // and later); where it cannot, the suite runs without, as before.
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
            !::AssignProcessToJobObject(job.get(), ::GetCurrentProcess()))
            return false;
        suite_job().job.store(job.release());  // held until the suite ends: then it kills
        return true;
    }();
    (void)made;
}

// Every process in the suite's job but the suite: the tove runs, what they
// started in their own jobs, and whatever was started as the suite's child.
std::optional<std::vector<Pid>> children() {
    const HANDLE job = suite_job().job.load();
    if (job == nullptr) return std::nullopt;
    std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 64 * sizeof(ULONG_PTR));
    for (;;) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()),
                                        nullptr) ||
            ::GetLastError() == ERROR_MORE_DATA) {
            if (list->NumberOfProcessIdsInList < list->NumberOfAssignedProcesses) {
                buffer.resize(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                              (list->NumberOfAssignedProcesses + 64) * sizeof(ULONG_PTR));
                continue;
            }
            std::vector<Pid> pids;
            const auto self = static_cast<ULONG_PTR>(::GetCurrentProcessId());
            for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
                if (list->ProcessIdList[i] != self) pids.push_back(static_cast<Pid>(list->ProcessIdList[i]));
            return pids;
        }
        return std::vector<Pid>{};
    }
}

// A process of the suite's job that no tove run's job holds was started as
// the suite's own child by some tove (SuiteJob). Which case's tove did it
// cannot be seen, so it counts as a stray of every sandbox: the first one
// removed after it appeared ends it.
bool runs_in(Pid pid, const std::string& /*home*/) {
    const std::lock_guard held(spawn_lock());
    return stray_of_the_suite(pid, 0).valid();
}

std::uint64_t pipe_id(int fd) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(win::handle_of(fd)));
}

// Nothing outside a child's job holds its pipes: past the grace, what is left
// in them is let go.
std::optional<ProcessInfo> process_info(Pid /*pid*/) { return std::nullopt; }

std::uint64_t born_clock_now() noexcept { return 0; }

std::optional<std::vector<Pid>> children_of(Pid /*pid*/) { return std::nullopt; }

std::optional<std::vector<Pid>> orphans() { return std::nullopt; }

std::string command_line(Pid /*pid*/) { return {}; }

bool stop_seen(const ProcessInfo& /*seen*/) noexcept { return false; }

bool kill_seen(const ProcessInfo& /*seen*/) noexcept { return false; }

bool descends_from_us(Pid /*pid*/) { return false; }

PipeHolders end_pipe_holders(const std::vector<std::uint64_t>& /*pipes*/) { return {}; }

std::vector<std::string> environment() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        // Entries such as "=C:=C:\dir" are the system's, not variables.
        if (entry[0] == L'=') continue;
        entries.push_back(win::narrow(entry));
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

// Names are compared as the system compares them: ordinal, case ignored.
bool same_variable(std::string_view a, std::string_view b) {
    const std::wstring wide_a = win::wide(a);
    const std::wstring wide_b = win::wide(b);
    return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                  static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace os
