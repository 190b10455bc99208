#include "os/thread.hpp"

#include "os/host.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>

namespace os {

void set_thread_name(const std::string& name) noexcept {
    // The one call whose form differs: macOS names only the calling thread.
#if defined(__APPLE__)
    (void)pthread_setname_np(name.c_str());
#else
    (void)pthread_setname_np(pthread_self(), name.c_str());
#endif
}

std::string host_name() {
    // POSIX caps a host name at 255 bytes; a name cut to fit the buffer is not
    // terminated, so the last byte stays a zero.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
    return name.data();
}

}  // namespace os
