// Ends by a signal, without an exit code.
#include "fake.hpp"

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

int main() {
    fake::read_input();
#ifdef _WIN32
    // No signals here: ended from outside, as a crash or Task Manager ends it.
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000409u);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    return 0;
}
