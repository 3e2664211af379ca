#pragma once

// drive/: what one instance wants its lamp to show. TransportSample is the audio thread's
// record of the host transport (atomics only); LampDriver turns it and the manual switch
// into lamp states on each tick and hands them to the process's LampVoice.

#include "voice/LampVoice.h"
#include "common/ProcessWide.h"
#include "drive/TransportSample.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <vector>

/** One instance's place in the process's voice: on every tick it turns the transport and
    the manual switch into the states shown, and hands the voice the lamps to drive.

    Its plain fields belong to the timer's tick, under configLock; the three flags the
    window paints are atomics. */
class LampDriver
{
public:
    /** What a lamp shows: the numbers are the voice's (0 off, 1 play, 2 rec). */
    enum class LampState
    {
        Off = 0,
        Play = 1,
        Rec = 2
    };

    LampDriver (LampVoice&, const TransportSample&);
    ~LampDriver();

    /** Joins the voice with the manual switch the host automates. */
    void join (const juce::AudioParameterBool& manualSwitch);

    /** Hands the voice this tick's lamps (and, when the voice has no clock of its own, lets
        it decide at nowMs). catchUp: the link has just come up; movedFrom: the address the
        lamp has just left. */
    void drive (std::int64_t nowMs, const std::vector<LampTarget>& lamps, bool catchUp, const juce::String& movedFrom,
                const LampVoice::Announcing& announcing = {})
        TOLVO_REQUIRES (configLock);

    /** Hands the voice new lamps between two ticks (a studio chosen, a project restored),
        without a decision of its own: the voice's next one already uses them. */
    void retarget (const std::vector<LampTarget>& lamps, const LampVoice::Announcing& announcing)
        TOLVO_REQUIRES (configLock);

    //==============================================================================
    // Read by the window without waiting.
    std::atomic<bool> manualOn { false };
    std::atomic<bool> recActive { false };
    std::atomic<bool> playActive { false };

    LampState lastTransportState TOLVO_GUARDED_BY (configLock) = LampState::Off;

    // What this instance last asked its lamp to show.
    LampState lastSentState TOLVO_GUARDED_BY (configLock) = LampState::Off;

private:
    LampVoice& voice;
    const TransportSample& transport;
    const juce::AudioParameterBool* manualSwitch = nullptr;
    int voiceId = 0;

    JUCE_DECLARE_NON_COPYABLE (LampDriver)
};
