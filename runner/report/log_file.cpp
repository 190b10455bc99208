#include "runner/report/log_file.hpp"

#include "os/files.hpp"
#include "text/utf8.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace runner::report {

LogFile::LogFile(const std::string& path)
    : what_("log file " + path),
      fd_(os::open_file(
          text::utf8_path(path),
          os::OpenFor{.write = true, .create = true, .truncate = true, .block = false, .permissions = 0666})) {
    if (!fd_.valid()) {
        const int error = errno;
        os::FileStatus status;
        if (error == ENXIO && os::status(text::utf8_path(path), status) == 0 && status.kind == os::FileKind::fifo)
            throw std::runtime_error("cannot open " + what_ + ": it is a named pipe that nothing reads");
        throw std::system_error(error, std::generic_category(), "cannot open " + what_);
    }
    // Writes wait for a slow reader again (write_all would wait on EAGAIN as
    // well); the open file is ours alone.
    (void)os::set_blocking(fd_);
}

void LogFile::close() {
    if (const int error = fd_.close(); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot write " + what_);
}

}  // namespace runner::report
