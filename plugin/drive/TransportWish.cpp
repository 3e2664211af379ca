#include "drive/TransportWish.h"
#include "protocol/LampTimings.h"

TransportWish TransportWish::from (std::int64_t lastBlockMs, bool hostPlaying, std::int64_t lastRecMs,
                                   bool manualOn, std::int64_t now, std::int64_t excusedMs)
{
    TransportWish wish;
    wish.manual = manualOn;
    wish.audioAlive = lastBlockMs != 0 && now - lastBlockMs - excusedMs <= LampTimings::audioAliveMs;

    if (wish.audioAlive)
    {
        // The REC hold is counted up to the latest block, not to now: when the host stalls
        // mid-take the lamp keeps the REC it last had instead of a PLAY the host never
        // reported.
        wish.playing = hostPlaying;
        wish.recording = lastRecMs != 0 && lastBlockMs - lastRecMs < LampTimings::recordingHoldMs;
    }

    return wish;
}
