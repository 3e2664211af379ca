#pragma once

#include <cstdint>
#include <vector>

/** When the voice itself was not running: its clock thread starved, or the whole process
    stopped (a debugger, swap, a machine that stalls, SIGSTOP). The audio thread was stopped
    with it, so the blocks it did not deliver meanwhile are no silence of the host: that
    time is taken off the age of the latest block before the voice decides that blocks
    stopped. On waking, the audio thread then has what remained of its 1.5 s to speak.

    Pure bookkeeping: the voice reports the time of each of its decisions. */
class VoiceStalls
{
public:
    /** The voice decides at this time. */
    void stepAt (std::int64_t nowMs);

    /** How much of the time from blockMs to the latest decision the voice was stopped. */
    std::int64_t stalledSince (std::int64_t blockMs) const;

private:
    struct Stall
    {
        std::int64_t fromMs, toMs;
    };

    static constexpr std::size_t maxKept = 16;

    std::vector<Stall> stalls;
    std::int64_t lastStepMs = 0;
};
