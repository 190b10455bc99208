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
#include <windows.h>

#include <cwchar>
#include <string>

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

}  // namespace

int main() {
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
    return static_cast<int>(code);
}
