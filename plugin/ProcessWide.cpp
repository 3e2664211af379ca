#include "ProcessWide.h"

std::int64_t nowMs() noexcept
{
    return (std::int64_t) juce::Time::getMillisecondCounterHiRes();
}

const GuardLock& configLock() noexcept
{
    static const GuardLock lock;
    return lock;
}
