#include "common/ProcessWide.h"

#include <juce_events/juce_events.h>

std::int64_t nowMs() noexcept
{
    return (std::int64_t) juce::Time::getMillisecondCounterHiRes();
}

// An object, not a function's static, so that other locks can name it in their order.
const GuardLock configLock;

const MessageThreadRole messageThread;

void MessageThreadRole::isHere() const noexcept
{
    jassert (juce::MessageManager::existsAndIsCurrentThread());
}
