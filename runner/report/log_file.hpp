#pragma once
// --logfile: the file that keeps a copy of the report while it is shown.

#include "os/fd.hpp"

#include <string>

namespace runner::report {

class LogFile {
public:
    // Opened without blocking: a named pipe that nothing reads would otherwise
    // hold the run at the open, before any case, for ever. Such a pipe is
    // refused; one with a reader is written like standard output. Throws
    // std::system_error "cannot open log file PATH", or std::runtime_error for
    // such a pipe.
    explicit LogFile(const std::string& path);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    int fd() const { return fd_.get(); }
    // "log file PATH", for errors.
    const std::string& what() const { return what_; }

    // Some file systems report a failed write only at close: throws
    // std::system_error "cannot write log file PATH".
    void close();

private:
    std::string what_;
    os::Fd fd_;
};

}  // namespace runner::report
