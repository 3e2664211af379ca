#pragma once

#include <cstdint>

/** The guard's clock, in milliseconds: one that stands still while the machine sleeps, so a
    machine that sleeps mid-take and wakes is no silent host. One file per platform. */
namespace GuardClock
{
    std::int64_t nowMs() noexcept;
}
