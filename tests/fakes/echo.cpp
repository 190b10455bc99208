// Writes back what it was given, as NUL-terminated records: "arg=..." for each
// argument, "stdin=..." for its whole input, "env=NAME=VALUE" for each entry of
// its environment, in order.
#include "fake.hpp"

// POSIX leaves declaring environ to the program (glibc does only under _GNU_SOURCE).
extern char** environ;  // NOLINT(readability-redundant-declaration)

int main(int argc, char** argv) {
    std::string report;
    for (int i = 1; i < argc; ++i) report.append("arg=").append(argv[i]).push_back('\0');
    report.append("stdin=").append(fake::read_input()).push_back('\0');
    for (char** entry = environ; *entry != nullptr; ++entry) report.append("env=").append(*entry).push_back('\0');
    fake::write_all(1, report);
}
