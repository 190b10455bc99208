#pragma once
// Inside os/ only: the spawn both platforms make, and the signal set of
// SigpipeBlock.

#include "os/process.hpp"

#include <csignal>

#include <spawn.h>

namespace os::detail {

// posix_spawn of `setup` with the three descriptors on 0, 1 and 2, a group of
// its own and clean signals; `more` adds the platform's own file actions
// (nullptr: none). 0 or the error.
int spawn_with(const ChildSetup& setup, Pid& pid, int (*more)(posix_spawn_file_actions_t*));

// The set of SIGPIPE alone, made on first use.
const sigset_t& sigpipe_set() noexcept;

}  // namespace os::detail
