#pragma once

#include "LampProtocol.h"
#include "LampVoice.h"
#include "ProcessWide.h"

#include <atomic>

/** The lamp's configuration as one instance holds it: where the lamp is, the studio's
    Wi-Fi details, and the brightness, mode and studio the user set. The project state and
    the settings file read and write it as a whole.

    Its texts and ports are guarded by configLock: the message thread and hosts that
    save or restore on other threads both touch them. The three numbers the window paints
    and the flags beside them are atomics that any thread may read and write: the window
    reads them while painting, without waiting for a lock. */
struct LampConfig
{
    juce::String espIp TOLVO_GUARDED_BY (configLock);
    int espPort TOLVO_GUARDED_BY (configLock) = LampProtocol::statePortOf (1);
    juce::String wifiSsid TOLVO_GUARDED_BY (configLock);
    juce::String wifiPass TOLVO_GUARDED_BY (configLock);
    juce::String setupIp TOLVO_GUARDED_BY (configLock) { LampProtocol::defaultSetupAddress };
    int setupPort TOLVO_GUARDED_BY (configLock) = LampProtocol::configPort;

    // Why an address read from a project or the settings file was not taken; shown once
    // the read is done.
    juce::String addressRefusal TOLVO_GUARDED_BY (configLock);

    std::atomic<int> brightness { 100 };
    std::atomic<bool> brightnessPending { false };
    std::atomic<bool> brightnessSetByUser { false };
    std::atomic<int> lampMode { 0 };
    std::atomic<bool> modePending { false };
    std::atomic<bool> modeSetByUser { false };
    std::atomic<int> studio { 1 };
    std::atomic<bool> studioPending { false };
    std::atomic<bool> studioSetByUser { false };

    /** The state port follows the studio (all studios keep the last one). */
    void followStudio() TOLVO_REQUIRES (configLock)
    {
        if (const int s = studio.load(); s != 0)
            espPort = LampProtocol::statePortOf (s);
    }

    /** A lamp at this address as the voice keys it: this studio's state port, or all five. */
    LampTarget targetAt (const juce::String& address) const TOLVO_REQUIRES (configLock)
    {
        const bool all = studio.load() == 0;
        return { address, all ? 0 : espPort, all };
    }
};
