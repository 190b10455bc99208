// The reference tove on Windows with one fault: after hook-idle it removes
// every .idle-ready it finds in the data home, as a tove that forgets the
// sentinel would leave it. Everything else is the reference's own doing: it
// runs as a child with our standard streams and our command line, and its
// exit code is ours.
//
// Built with TOVE_LEAVES_ODD_NAMES, it also leaves in the home, after every
// run, names that a plain Win32 path cannot reach (it drops a trailing dot or
// space, and takes NUL, CON or AUX.* for a device): made through \\?\ paths,
// which are passed to the file system as they are.
//
// Built with TOVE_STARTS_FOR_THE_SUITE, each run also starts a copy of itself
// as the child of the process that started it (the suite), through
// PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, so that it is in none of the run's
// jobs. In the directory $HOOK_CHAIN_LINGER_LOG it leaves a file tove-PID
// before it tries, and copy-PID, named by the copy's pid, once it is started.
// Once the home is gone, the copy makes it again, with a file "recreated" in it.
#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#include <string>
#include <vector>

#ifndef TOVE_REFERENCE
#error "TOVE_REFERENCE must name the reference tove"
#endif

namespace {

// Our command line after the program's own name, as the system gave it.
std::wstring arguments() {
    const wchar_t* line = ::GetCommandLineW();
    if (*line == L'"') {
        line = std::wcschr(line + 1, L'"');
        line = line == nullptr ? L"" : line + 1;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    return line;
}

void forget_idle_ready() {
    const wchar_t* home = ::_wgetenv(L"VESK_HOME");
    if (home == nullptr) return;
    const std::wstring tovery = std::wstring(home) + L"\\tovery\\";
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((tovery + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && found.cFileName[0] != L'.')
            ::DeleteFileW((tovery + found.cFileName + L"\\.idle-ready").c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

#ifdef TOVE_LEAVES_ODD_NAMES
void leave_odd_names() {
    const wchar_t* home = ::_wgetenv(L"HOME");
    if (home == nullptr) return;
    const std::wstring exact = std::wstring(L"\\\\?\\") + home + L"\\";
    for (const wchar_t* name : {L"trail.", L"trail ", L"NUL", L"CON", L"aux.txt", L"dir.\\NUL", L"dir.\\x."}) {
        if (std::wcsncmp(name, L"dir.", 4) == 0) ::CreateDirectoryW((exact + L"dir.").c_str(), nullptr);
        const HANDLE file = ::CreateFileW((exact + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        DWORD wrote = 0;
        ::WriteFile(file, "odd", 3, &wrote, nullptr);
        ::CloseHandle(file);
    }
}
#endif

#ifdef TOVE_STARTS_FOR_THE_SUITE
DWORD parent_pid() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    ::CloseHandle(snapshot);
    return parent;
}

void start_for_the_suite() {
    const wchar_t* home = ::_wgetenv(L"HOME");
    const wchar_t* log = ::_wgetenv(L"HOOK_CHAIN_LINGER_LOG");
    const HANDLE suite = ::OpenProcess(PROCESS_CREATE_PROCESS, FALSE, parent_pid());
    if (home == nullptr || log == nullptr || suite == nullptr) return;
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    HANDLE parent = suite;
    if (::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent,
                                    nullptr, nullptr)) {
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" --linger \"" + home + L"\"";
        const std::wstring tried = std::wstring(log) + L"\\tove-" + std::to_wstring(::GetCurrentProcessId());
        ::CloseHandle(
            ::CreateFileW(tried.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = attributes;
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &startup.StartupInfo, &info)) {
            // On Windows the copy is in its parent's job once CreateProcess
            // returns. Under wine, on a busy machine, the suite twice missed
            // such a copy before it was made to wait here (bounded) until the
            // copy is in a job; a copy that had to be waited for is named
            // copy-PID-late, so that a failure tells whether wine was late.
            BOOL in_job = FALSE;
            int tries = 0;
            for (; tries < 500 && ::IsProcessInJob(info.hProcess, nullptr, &in_job) && !in_job; ++tries) ::Sleep(10);
            ::CloseHandle(info.hThread);
            ::CloseHandle(info.hProcess);
            const std::wstring named =
                std::wstring(log) + L"\\copy-" + std::to_wstring(info.dwProcessId) + (tries > 0 ? L"-late" : L"");
            ::CloseHandle(
                ::CreateFileW(named.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        }
        ::DeleteProcThreadAttributeList(attributes);
    }
    ::CloseHandle(suite);
}

int linger_until_the_home_goes(const std::wstring& home) {
    for (int tries = 0; tries < 1500; ++tries) {
        if (::GetFileAttributesW(home.c_str()) == INVALID_FILE_ATTRIBUTES) {
            ::CreateDirectoryW(home.c_str(), nullptr);
            ::CloseHandle(::CreateFileW((home + L"\\recreated").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
            break;
        }
        ::Sleep(20);
    }
    return 0;
}
#endif

}  // namespace

int main() {
#ifdef TOVE_STARTS_FOR_THE_SUITE
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv != nullptr && argc == 3 && std::wstring_view(argv[1]) == L"--linger")
        return linger_until_the_home_goes(argv[2]);
#endif
    std::wstring reference;
    for (const char* c = TOVE_REFERENCE; *c != '\0'; ++c) reference.push_back(static_cast<wchar_t>(*c));
    if (reference.starts_with(L"/")) reference = L"Z:" + reference;  // a Unix path, under wine
    std::wstring line = L"\"" + reference + L"\"" + arguments();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(reference.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        return 125;
    ::CloseHandle(info.hThread);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 125;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    if (arguments().find(L"hook-idle") != std::wstring::npos) forget_idle_ready();
#ifdef TOVE_LEAVES_ODD_NAMES
    leave_odd_names();
#endif
#ifdef TOVE_STARTS_FOR_THE_SUITE
    start_for_the_suite();
#endif
    return static_cast<int>(code);
}
