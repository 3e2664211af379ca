#include "GuardClock.h"

#include <time.h>

// CLOCK_MONOTONIC does not count a suspend (CLOCK_BOOTTIME would).
std::int64_t GuardClock::nowMs() noexcept
{
    timespec t {};
    ::clock_gettime (CLOCK_MONOTONIC, &t);
    return (std::int64_t) t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
}
