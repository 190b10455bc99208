// Never ends, and neither does the child it starts. First it writes its process
// group to the file named by HOOK_CHAIN_FAKE_GROUP_FILE, so a test can look
// for what is left of the group afterwards.
#include "fake.hpp"

#ifdef _WIN32
// On Windows there is no group to write (the driver's job stands for it): the
// file gets the process's id and its child's, a second copy of this program
// that sleeps too.
#include <windows.h>

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "stay") {
        ::Sleep(INFINITE);
        return 0;
    }
    fake::read_input();
    // Its own id and its child's, once the child runs.
    std::string ids = std::to_string(::GetCurrentProcessId());
    wchar_t self[MAX_PATH];
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) != 0) {
        std::wstring line = L"\"" + std::wstring(self) + L"\" stay";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            ids += " " + std::to_string(info.dwProcessId);
            ::CloseHandle(info.hThread);
            ::CloseHandle(info.hProcess);
        }
    }
    if (const char* file = std::getenv("HOOK_CHAIN_FAKE_GROUP_FILE")) {
        const HANDLE h = ::CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 123;
        DWORD wrote = 0;
        ::WriteFile(h, ids.data(), static_cast<DWORD>(ids.size()), &wrote, nullptr);
        ::CloseHandle(h);
    }
    ::Sleep(INFINITE);
}
#else
#include <fcntl.h>

int main() {
    if (const char* file = std::getenv("HOOK_CHAIN_FAKE_GROUP_FILE")) {
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 123;
        fake::write_all(fd, std::to_string(::getpgrp()));
        ::close(fd);
    }
    fake::read_input();
    ::fork();
    for (;;) ::pause();
}
#endif
