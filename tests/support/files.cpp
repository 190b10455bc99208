/*
 * Reads and writes whole files through the os:: descriptor calls, turning a failure into a
 * std::system_error that carries the error number and the path. Both readers open the file
 * themselves and share one read loop; they differ only in how they take a file that is absent.
 */
#include "support/files.hpp"

#include "os/fd.hpp"
#include "os/files.hpp"

#include <cerrno>
#include <system_error>

namespace support {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string read_from(const os::Fd& fd, const std::filesystem::path& path) {
    std::string out;
    char buffer[8192];
    // Reads until a read gives 0 bytes instead of asking for the size first, since files under
    // /proc commonly report size 0.
    for (;;) {
        const long n = os::read_some(fd.get(), buffer, sizeof buffer);
        if (n < 0) fail(errno, "cannot read " + path.string());
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    const os::Fd fd = os::open_file(path, os::OpenFor{});
    if (!fd.valid()) fail(errno, "cannot open " + path.string());
    return read_from(fd, path);
}

std::string read_file_or_empty(const std::filesystem::path& path) {
    const os::Fd fd = os::open_file(path, os::OpenFor{});
    if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR)) return {};
    if (!fd.valid()) fail(errno, "cannot open " + path.string());
    return read_from(fd, path);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    os::Fd fd = os::open_file(path, os::OpenFor{.write = true, .create = true, .truncate = true});
    if (!fd.valid()) fail(errno, "cannot write " + path.string());
    if (const int error = os::write_all(fd.get(), content); error != 0) fail(error, "cannot write " + path.string());
    // Closed by hand because a late write error may surface only here, where it can still be
    // thrown.
    if (const int error = fd.close(); error != 0) fail(error, "cannot write " + path.string());
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string bytes = path.u8string();
    return {bytes.begin(), bytes.end()};
}

}  // namespace support
