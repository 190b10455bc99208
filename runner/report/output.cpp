/*
 * Copies report text to each added descriptor in turn and turns a write error into an exception.
 */
#include "runner/report/output.hpp"

#include "os/fd.hpp"

#include <system_error>

namespace runner::report {

void write_all(int fd, std::string_view text, const std::string& what) {
    if (const int error = os::write_all(fd, text); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot write " + what);
}

void FdOutput::add(int fd, std::string what) { targets_.push_back(Target{fd, std::move(what)}); }

void FdOutput::write(std::string_view text) {
    // Targets are written in the order added; a failure throws, so later ones miss this text.
    for (const Target& target : targets_) write_all(target.fd, text, target.what);
}

}  // namespace runner::report
