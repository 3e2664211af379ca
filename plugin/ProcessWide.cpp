#include "ProcessWide.h"

std::int64_t nowMs() noexcept
{
    return (std::int64_t) juce::Time::getMillisecondCounterHiRes();
}

// An object, not a function's static, so that other locks can name it in their order.
const GuardLock configLock;
