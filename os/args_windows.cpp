// Windows holds a process's command line and variables in UTF-16: read so, and
// converted to UTF-8, they are what the user typed, whatever the code page.
#include "os/args.hpp"

#include "os/windows.hpp"

#include <shellapi.h>

namespace os {

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Out of memory: the narrow ones are better than none.
        std::vector<std::string> out;
        for (int i = 0; i < argc && argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
        return out;
    }
    std::vector<std::string> out;
    try {
        for (int i = 0; i < count; ++i) out.push_back(win::narrow(wide[i]));
    } catch (...) {
        ::LocalFree(wide);
        throw;
    }
    ::LocalFree(wide);
    return out;
}

std::optional<std::string> variable(const char* name) {
    const std::wstring wide_name = win::wide(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (size == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string{};  // set, and empty
        }
        if (size < value.size()) {
            value.resize(size);
            return win::narrow(value);
        }
        value.resize(size);  // the size it needs, its end included
    }
}

}  // namespace os
