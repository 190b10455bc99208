/*
 * Sends each piece of report text to the registered descriptors in the order they were added,
 * choosing the text and its colouring separately for each one. The first failed write throws, so
 * the targets after it do not get that text.
 */
#include "runner/report/output.hpp"

#include "os/fd.hpp"

#include <system_error>

namespace runner::report {

void write_all(int fd, std::string_view text, const std::string& what) {
    if (const int error = os::write_all(fd, text); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot write " + what);
}

std::string without_color(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    while (!text.empty()) {
        const std::size_t escape = text.find("\x1b[");
        plain.append(text.substr(0, escape));
        if (escape == std::string_view::npos) break;
        text.remove_prefix(escape);
        // The search starts at 2, past ESC and the bracket. In "\x1b[1;31mok" it stops at the m,
        // index 6, so 7 bytes go and "ok" remains.
        const std::size_t end = text.find_first_not_of("0123456789;", 2);
        if (end == std::string_view::npos || text[end] != 'm') {
            // Not one of ours: kept as it is.
            plain += text.front();
            // Dropping just this ESC keeps the loop moving and still lets a sequence that follows
            // it be found.
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(end + 1);
    }
    return plain;
}

// The descriptor is not duplicated or closed here: the caller keeps it open while writes go on.
void FdOutput::add(int fd, std::string what, Kind kind, bool keeps_whole) {
    targets_.push_back(Target{fd, std::move(what), kind, keeps_whole});
}

void FdOutput::write_to(const Target& target, std::string_view text) {
    if (target.kind == plain && text.find('\x1b') != std::string_view::npos) {
        write_all(target.fd, without_color(text), target.what);
    } else {
        write_all(target.fd, text, target.what);
    }
}

void FdOutput::write(std::string_view text) {
    for (const Target& target : targets_) write_to(target, text);
}

void FdOutput::write_sized(std::string_view for_a_person, std::string_view whole) {
    for (const Target& target : targets_) write_to(target, target.keeps_whole ? whole : for_a_person);
}

}  // namespace runner::report
