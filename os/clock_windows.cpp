// Windows: the system time as a FILETIME (100 ns since 1601), which
// GetProcessTimes gives a process's creation on too.
#include "os/clock.hpp"

#include "os/windows.hpp"

namespace os {
namespace {

std::int64_t nanoseconds(const FILETIME& time) {
    return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime) * 100;
}

}  // namespace

Instant clock_now() noexcept {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    return Instant{"filetime", nanoseconds(now)};
}

std::optional<Instant> process_began() noexcept {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
    return Instant{"filetime", nanoseconds(created)};
}

}  // namespace os
