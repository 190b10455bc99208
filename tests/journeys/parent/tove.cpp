// The parent project's tove: the reference one, started in its place with the
// same arguments, standard streams and environment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    // For the journey that fails a case with more output than CTest keeps:
    // hook-idle prints 1 MiB, so hook_idle_leaves_messages_for_poll fails.
    if (std::getenv("HOOK_CHAIN_JOURNEY_FLOOD") != nullptr && argc > 1 && std::strcmp(argv[1], "hook-idle") == 0) {
        const std::string line(1023, 'x');
        for (int i = 0; i < 1024; ++i) std::printf("%s\n", line.c_str());
    }
    ::execv(REFERENCE_TOVE, argv);
    std::perror(REFERENCE_TOVE);
    return 127;
}
