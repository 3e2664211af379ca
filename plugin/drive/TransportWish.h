#pragma once

#include "drive/TransportSample.h"

#include <cstdint>

/** What an instance's transport and switch ask of the lamp: the lamp drive's rules, as a
    pure function of what the audio thread published and the time. */
struct TransportWish
{
    bool audioAlive = false;
    bool playing = false;
    bool recording = false;
    bool manual = false;

    /** The transport's own state, ignoring the switch (0 off, 1 play, 2 rec). */
    int transportState() const { return recording ? 2 : (playing ? 1 : 0); }

    /** The state the instance wants: REC while the switch is on, else the transport's. */
    int state() const { return manual ? 2 : transportState(); }

    /** Only an instance whose audio runs, or whose switch is on, has a say. */
    bool counts() const { return audioAlive || manual; }

    /** excusedMs: how long, since the latest block, the one judging was itself stopped; that
        time is no silence of the audio thread. */
    static TransportWish from (std::int64_t lastBlockMs, bool hostPlaying, std::int64_t lastRecMs,
                               bool manualOn, std::int64_t nowMs, std::int64_t excusedMs = 0);

    static TransportWish from (const TransportSample::Seen& seen, bool manualOn, std::int64_t nowMs,
                               std::int64_t excusedMs = 0)
    {
        return from (seen.lastBlockMs, seen.hostPlaying, seen.lastRecMs, manualOn, nowMs, excusedMs);
    }
};
