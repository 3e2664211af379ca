#include "GuardClock.h"

#include <time.h>

// On macOS CLOCK_MONOTONIC counts the time asleep; CLOCK_UPTIME_RAW (mach_absolute_time's
// clock) does not.
std::int64_t GuardClock::nowMs() noexcept
{
    return (std::int64_t) (::clock_gettime_nsec_np (CLOCK_UPTIME_RAW) / 1'000'000);
}
