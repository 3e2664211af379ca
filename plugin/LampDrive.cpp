#include "PluginProcessor.h"

LampTarget TolvoAudioProcessor::lampTarget() const
{
    const bool all = studio.load() == 0;
    return { espIp, all ? 0 : espPort, all };
}

void TolvoAudioProcessor::driveLamp (std::int64_t now)
{
    if (manualParam != nullptr)
        manualOn.store (manualParam->get());

    const auto wish = TransportWish::from (lastBlockMs.load(), hostPlaying.load(), lastRecMs.load(), manualOn.load(), now);

    playActive.store (wish.audioAlive && wish.playing);
    recActive.store (wish.audioAlive && wish.recording);

    manualLatched = wish.manual ? 1 : 0;

    if (! wish.manual)
        lastTransportState = (LampState) wish.transportState();

    lastSentState = (LampState) wish.state();

    // The voice also decides on its own 10 ms clock; deciding here as well puts a link that
    // has just come up, or a lamp just learnt, on this very tick.
    voice->publish (voiceId, lampTarget(), std::exchange (linkCameUp, false));
    voice->step (now);
}
