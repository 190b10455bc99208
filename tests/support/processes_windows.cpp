/*
 * Answers the same questions through process handles; those about signals and reaping have fixed
 * answers here.
 */
#include "support/processes.hpp"

#include <windows.h>

namespace support {

bool process_runs(long pid) {
    const HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    // A process handle is signalled once the process has ended, so a timeout means it still runs.
    const bool runs = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    if (runs) ::TerminateProcess(h, 1);
    ::CloseHandle(h);
    return runs;
}

bool let_sigpipe_kill() { return true; }

bool become_subreaper() { return true; }

// 0xC0000409 is 3221226505; less 2^32 that is -1073740791.
const Killed killed{static_cast<int>(0xC0000409u), 0, "exited -1073740791"};

bool has_unreaped_child() { return false; }

std::size_t open_handle_count() {
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

}  // namespace support
