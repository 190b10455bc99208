#include "os/thread.hpp"

#include <pthread.h>

namespace os {

void set_thread_name(const std::string& name) noexcept {
    // The one call whose form differs: macOS names only the calling thread.
#if defined(__APPLE__)
    (void)pthread_setname_np(name.c_str());
#else
    (void)pthread_setname_np(pthread_self(), name.c_str());
#endif
}

}  // namespace os
