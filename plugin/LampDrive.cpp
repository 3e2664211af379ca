#include "PluginProcessor.h"

LampTarget TolvoAudioProcessor::lampTarget() const
{
    return lampTargetAt (espIp);
}

LampTarget TolvoAudioProcessor::lampTargetAt (const juce::String& address) const
{
    const bool all = studio.load() == 0;
    return { address, all ? 0 : espPort, all };
}

void TolvoAudioProcessor::driveLamp (std::int64_t now)
{
    driveLamp (now, lampAddresses (now));
}

void TolvoAudioProcessor::driveLamp (std::int64_t now, const std::vector<juce::String>& lampsNow)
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
    std::vector<LampTarget> lamps;

    for (auto& address : lampsNow)
        lamps.push_back (lampTargetAt (address));

    voice->publish (voiceId, lamps, std::exchange (linkCameUp, false), std::exchange (lampMovedFrom, {}));

    if (! voice->hasOwnClock())
        voice->step (now);
}
