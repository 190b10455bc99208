#pragma once
// Names of threads, as debuggers and process listings show them.

#include <string>

namespace os {

// Names the calling thread. Linux keeps 15 bytes of it; the caller cuts.
void set_thread_name(const std::string& name) noexcept;

}  // namespace os
