// The capped, non-blocking read of a regular file, on every platform: it needs
// only the primitives each platform's files file provides (status, open_file,
// read_some).
#include "os/files.hpp"

#include <cerrno>
#include <string>
#include <utility>

namespace os {

RegularRead read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    RegularRead result;
    const auto fail = [&](RegularRead::Outcome outcome, int error) {
        result.outcome = outcome;
        result.error = error;
        return std::move(result);
    };
    FileStatus st;
    if (const int error = status(path, st); error != 0) return fail(RegularRead::Outcome::cannot_open, error);
    result.kind = st.kind;
    if (st.kind != FileKind::regular) return fail(RegularRead::Outcome::not_regular, 0);

    const Fd fd = open_file(path, OpenFor{.block = false});
    if (!fd.valid()) return fail(RegularRead::Outcome::cannot_open, errno);
    if (const int error = status(fd, st); error != 0) return fail(RegularRead::Outcome::cannot_read, error);
    result.kind = st.kind;
    if (st.kind != FileKind::regular) return fail(RegularRead::Outcome::not_regular, 0);
    if (st.size > limit) return fail(RegularRead::Outcome::too_large, 0);

    // The size may change while we read: stop one chunk past the limit.
    char buffer[65536];
    while (result.bytes.size() <= limit) {
        const long n = read_some(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) return fail(RegularRead::Outcome::cannot_read, errno);
        result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (result.bytes.size() > limit) return fail(RegularRead::Outcome::too_large, 0);
    return result;
}

}  // namespace os
