// Linux: CLOCK_BOOTTIME, the clock /proc/self/stat counts a process's start
// on (its 22nd field, in clock ticks since boot: start_boottime since Linux
// 5.5, real_start_time before, both on the boot-time clock).
#include "os/clock.hpp"

#include "os/fd.hpp"

#include <array>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace os {

Instant clock_now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return Instant{"boottime", std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec};
}

std::optional<Instant> process_began() noexcept {
    const Fd stat{retry([] { return ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC); })};
    if (!stat.valid()) return std::nullopt;
    std::array<char, 2048> buffer{};
    const long n = read_some(stat.get(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::nullopt;
    // The name in parentheses may hold anything; the fields after its last
    // ')' start at the third, the state.
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    for (int field = 2; field < 21; ++field) {
        const std::size_t space = text.find(' ', 1);
        if (space == std::string_view::npos) return std::nullopt;
        text.remove_prefix(space);
    }
    char* end = nullptr;
    const unsigned long long ticks = std::strtoull(text.data() + 1, &end, 10);
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (end == text.data() + 1 || per_second <= 0) return std::nullopt;
    return Instant{"boottime", static_cast<std::int64_t>(ticks) * 1'000'000'000 / per_second};
}

}  // namespace os
