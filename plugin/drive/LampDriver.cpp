#include "drive/LampDriver.h"
#include "drive/TransportWish.h"

LampDriver::LampDriver (LampVoice& v, const TransportSample& t)
    : voice (v), transport (t)
{
}

LampDriver::~LampDriver()
{
    // The voice decides at once without this instance: the lamp goes dark only if no other
    // instance still holds it, and only if this one ever drove it.
    if (voiceId != 0)
        voice.remove (voiceId);
}

void LampDriver::join (const juce::AudioParameterBool& manual)
{
    manualSwitch = &manual;
    voiceId = voice.add ({ &transport, &manual });
}

void LampDriver::drive (std::int64_t now, const std::vector<LampTarget>& lamps, bool catchUp, const juce::String& movedFrom,
                        const LampVoice::Announcing& announcing)
{
    if (manualSwitch != nullptr)
        manualOn.store (manualSwitch->get());

    const auto wish = TransportWish::from (transport.read(), manualOn.load(), now);

    playActive.store (wish.audioAlive && wish.playing);
    recActive.store (wish.audioAlive && wish.recording);

    if (! wish.manual)
        lastTransportState = (LampState) wish.transportState();

    lastSentState = (LampState) wish.state();

    // The voice decides on its own 10 ms clock, within 10 ms of this. Without one (time
    // driven by hand) the decision is taken here, on this tick.
    voice.publish (voiceId, lamps, catchUp, movedFrom, announcing);

    if (! voice.hasOwnClock())
        voice.step (now);
}

void LampDriver::retarget (const std::vector<LampTarget>& lamps, const LampVoice::Announcing& announcing)
{
    if (voiceId != 0)
        voice.publish (voiceId, lamps, false, {}, announcing);
}
