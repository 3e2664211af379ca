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

    // The voice decides on its own 10 ms clock, within 10 ms of this. Without one (time
    // driven by hand) the decision is taken here, on this tick.
    voice->publish (voiceId, lampTarget(), std::exchange (linkCameUp, false));

    if (! voice->hasOwnClock())
        voice->step (now);
}
