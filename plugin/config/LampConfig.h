#pragma once

#include "protocol/LampProtocol.h"
#include "voice/LampTarget.h"
#include "common/ProcessWide.h"

#include <atomic>

/** One of the lamp's own settings as an instance holds it: its value, whether the value
    waits to be pushed to the lamp, and whether the user chose it (then the lamp's own
    value never replaces it). All atomics: the window paints the value without waiting,
    and any thread may read or write them. */
template <typename T>
struct UserSetting
{
    explicit UserSetting (T initial) : value (initial) {}

    T load() const noexcept { return value.load(); }

    /** A value learned from the lamp or read from a project or the settings file. */
    void store (T newValue) noexcept { value.store (newValue); }
    UserSetting& operator= (T newValue) noexcept
    {
        store (newValue);
        return *this;
    }

    T exchange (T newValue) noexcept { return value.exchange (newValue); }

    /** The user chose this value: it is theirs from now on, and waits to be pushed when it
        differs from the one held. Returns true when it differed. */
    bool choose (T newValue) noexcept
    {
        setByUser.store (true);

        if (value.exchange (newValue) == newValue)
            return false;

        pending.store (true);
        return true;
    }

    std::atomic<T> value;
    std::atomic<bool> pending { false };
    std::atomic<bool> setByUser { false };

    JUCE_DECLARE_NON_COPYABLE (UserSetting)
};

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

    UserSetting<int> brightness { 100 };
    UserSetting<int> lampMode { 0 };
    UserSetting<int> studio { 1 };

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
