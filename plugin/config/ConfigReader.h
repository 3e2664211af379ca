#pragma once

#include "config/LampConfig.h"

#include <cstdint>
#include <functional>
#include <optional>

/** Reads the lamp configuration from one source, the settings file or a project's state:
    the address checks, the limits and the handling of an old password, written once. Each
    source says what its keys are called and how it differs where it must. */
namespace ConfigReader
{
    /** A source's name for each value; nullptr where the source keeps no such value. */
    struct Keys
    {
        const char* address = nullptr;
        const char* port = nullptr;
        const char* ssid = nullptr;
        const char* oldPassword = nullptr;
        const char* setupAddress = nullptr;
        const char* setupPort = nullptr;
        const char* brightness = nullptr;
        const char* studio = nullptr;
        const char* lampMode = nullptr;
    };

    struct Source
    {
        Keys keys;

        /** The text a key holds, or nothing when the source does not have it. */
        std::function<std::optional<juce::String> (const char* key)> valueOf;

        /** An empty address clears the one held (a project), or leaves it (the file). */
        bool emptyAddressClears = false;
        juce::String addressRefusal;
        juce::String setupAddressRefusal;

        /** The network named beside an old password is the one in use (the machine's own
            file); otherwise the one in use is the configuration's before the read. */
        bool itsNetworkIsInUse = false;
        bool networkWasReset = false;
    };

    /** What became of an old password the source held. */
    struct OldPassword
    {
        enum class Fate
        {
            none,      // the source held none
            offered,   // handed to the keeper's offerOld(), which gave the ticket
            refused    // OldPasswords::judge() refused it
        };

        Fate fate = Fate::none;
        std::uint64_t ticket = 0;
    };

    /** Takes what the source holds; missing keys leave the current values. An address that
        is no lamp's is left out, and config.addressRefusal says so. */
    OldPassword read (LampConfig& config, const Source& source) TOLVO_REQUIRES (configLock);
}
