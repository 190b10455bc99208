#pragma once
// Instants that the processes of one machine can compare, and when this
// process began.

#include <cstdint>
#include <optional>
#include <string_view>

namespace os {

// Nanoseconds on a clock that every process of this machine reads alike,
// named so that instants of two different clocks (two builds sharing a
// directory) are never compared.
struct Instant {
    std::string_view clock;  // "boottime" (Linux), "realtime" (POSIX), "filetime" (Windows)
    std::int64_t ns = 0;
};

// Now.
Instant clock_now() noexcept;

// When this process was created, as the system records it, never later than
// it was (Linux counts in clock ticks, a hundredth of a second, rounded down);
// nullopt where the system does not tell (POSIX has no call for it).
std::optional<Instant> process_began() noexcept;

}  // namespace os
