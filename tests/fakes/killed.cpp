// Ends by a signal, without an exit code.
#include "fake.hpp"

#include <csignal>

int main() {
    fake::read_input();
    ::kill(::getpid(), SIGKILL);
    return 0;
}
