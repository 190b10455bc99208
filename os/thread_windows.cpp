// Thread names on Windows: SetThreadDescription, which debuggers and the
// system's tools show, where the system has it (Windows 10 1607 and later);
// looked up at run time so the suite starts on older systems too.
#include "os/thread.hpp"

#include "os/host.hpp"

#include "os/windows.hpp"

namespace os {

void set_thread_name(const std::string& name) noexcept {
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        const FARPROC found = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<Describe>(reinterpret_cast<void*>(found));
    }();
    if (describe == nullptr) return;
    try {
        (void)describe(::GetCurrentThread(), win::wide(name).c_str());
    } catch (...) {
    }
}

std::string host_name() {
    // The NetBIOS name, at most MAX_COMPUTERNAME_LENGTH characters.
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1]{};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (::GetComputerNameW(name, &size) == 0 || size == 0) return "localhost";
    try {
        return win::narrow(std::wstring_view{name, size});
    } catch (...) {
        return "localhost";
    }
}

}  // namespace os
