#include "voice/VoiceStalls.h"
#include "protocol/LampTimings.h"

#include <algorithm>

void VoiceStalls::stepAt (std::int64_t now)
{
    if (lastStepMs != 0 && now - lastStepMs > LampTimings::lateStepMs)
    {
        if (stalls.size() == maxKept)
            stalls.erase (stalls.begin());

        stalls.push_back ({ lastStepMs, now });
    }

    lastStepMs = now;
    stalls.erase (std::remove_if (stalls.begin(), stalls.end(), [now] (const Stall& s)
                                  {
                                      return now - s.toMs > LampTimings::stallsKeptForMs;
                                  }),
                  stalls.end());
}

std::int64_t VoiceStalls::stalledSince (std::int64_t blockMs) const
{
    std::int64_t total = 0;

    // Only the part of each stall after the block: a block that came during one (the audio
    // thread woke first) owes nothing for the time before it.
    for (const auto& s : stalls)
        total += std::max<std::int64_t> (0, s.toMs - std::max (s.fromMs, blockMs));

    return total;
}
