#pragma once
// Pipes between the suite and a child: made so that no other child inherits
// them, read without blocking, measured, told apart, and written into without
// SIGPIPE ending the process when the reader has gone.
//
// Three implementations: linux, posix (what POSIX.1-2017 and macOS both
// offer) and windows (process_*.cpp, and process_unix.cpp for what linux and
// posix share).

#include "os/fd.hpp"

#include <cstddef>
#include <cstdint>

namespace os {

struct Pipe {
    Fd read;
    Fd write;
};

// A pipe whose ends no child spawned by another thread can inherit. 0 or errno.
int make_pipe(Pipe& pipe);

// 0 or errno.
int set_nonblocking(int fd) noexcept;

// Bytes sitting in the pipe `fd` is an end of, that nobody has taken out.
std::size_t pipe_backlog(int fd) noexcept;

// The identity of a pipe, the same from either end.
std::uint64_t pipe_id(int fd) noexcept;

// Blocks SIGPIPE in this thread while it lives, so that a write into a pipe
// whose reader has gone fails with EPIPE instead of ending the process.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock();
    // After a write failed with EPIPE: takes the SIGPIPE it raised off this
    // thread, unless one was pending before the block began.
    void consume_raised() const noexcept;

private:
    bool was_blocked_ = false;
    bool was_pending_ = false;
};

}  // namespace os
