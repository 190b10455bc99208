// POSIX: CLOCK_REALTIME, the one clock every system has and every process
// reads alike; no call tells when a process began.
#include "os/clock.hpp"

#include <ctime>

namespace os {

Instant clock_now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Instant{"realtime", std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec};
}

std::optional<Instant> process_began() noexcept { return std::nullopt; }

}  // namespace os
