// The parent project's tove: the reference one, started in its place with the
// same arguments, standard streams and environment.
#include <unistd.h>

#include <cstdio>

int main(int /*argc*/, char** argv) {
    ::execv(REFERENCE_TOVE, argv);
    std::perror(REFERENCE_TOVE);
    return 127;
}
