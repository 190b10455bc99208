// Leaves a process behind and exits 0 at once: the child (after setsid() when
// HOOK_CHAIN_FAKE_SETSID is set, so outside our process group) writes its pid
// to the file named by HOOK_CHAIN_FAKE_PID_FILE and then runs on forever,
// holding standard output and error open.
#include "fake.hpp"

#ifdef _WIN32
// On Windows the child is a second copy of this program ("stay"), started with
// the standard streams inherited. HOOK_CHAIN_FAKE_SETSID asks for it to break
// away from the job the driver put us in; a job that forbids that (the
// driver's does) refuses, and the child is started inside it after all.
#include <windows.h>

#include <cwchar>

namespace {

void write_pid_file() {
    if (const char* file = std::getenv("HOOK_CHAIN_FAKE_PID_FILE")) {
        const std::string pid = std::to_string(::GetCurrentProcessId());
        const HANDLE h = ::CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) std::_Exit(123);
        DWORD wrote = 0;
        ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &wrote, nullptr);
        ::CloseHandle(h);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "stay") {
        write_pid_file();
        ::Sleep(INFINITE);
        return 0;
    }
    fake::read_input();
    wchar_t self[MAX_PATH];
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 122;
    std::wstring line = L"\"" + std::wstring(self) + L"\" stay";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const DWORD away = std::getenv("HOOK_CHAIN_FAKE_SETSID") != nullptr ? CREATE_BREAKAWAY_FROM_JOB : 0;
    BOOL started = ::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, away, nullptr, nullptr, &startup, &info);
    if (!started && away != 0)
        started = ::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    if (!started) return 122;
    ::CloseHandle(info.hThread);
    // The parent may go once the child has written its pid.
    if (const char* file = std::getenv("HOOK_CHAIN_FAKE_PID_FILE"))
        while (::GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES) ::Sleep(1);
    ::CloseHandle(info.hProcess);
    return 0;
}
#else
#include <fcntl.h>

int main() {
    fake::read_input();
    int ready[2];
    if (::pipe(ready) != 0) return 122;
    const pid_t child = ::fork();
    if (child < 0) return 122;
    if (child == 0) {
        if (std::getenv("HOOK_CHAIN_FAKE_SETSID") != nullptr && ::setsid() < 0) std::_Exit(122);
        if (const char* file = std::getenv("HOOK_CHAIN_FAKE_PID_FILE")) {
            const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) std::_Exit(123);
            fake::write_all(fd, std::to_string(::getpid()));
            ::close(fd);
        }
        ::close(ready[1]);  // the parent may go now
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}
#endif
