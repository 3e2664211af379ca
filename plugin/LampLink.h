#pragma once

#include "AppSettings.h"
#include "LampConfig.h"
#include "LampProtocol.h"
#include "LampVoice.h"
#include "WindowTexts.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <vector>

/** One instance's link to its lamp: the two sockets, and the supervisor that on every
    tick reads what the lamp sent, looks for the lamp, notices it gone, and keeps its
    settings in step. Time is passed in, so tests drive it by hand.

    Everything here belongs to whoever holds configLock: the timer's tick, the window's
    handlers on the message thread, a host's state call on its own thread. Only the two
    stamps the window reads without waiting are atomics. */
class LampLink
{
public:
    LampLink (LampConfig&, WindowTexts&, LampVoice&, AppSettings&);
    ~LampLink();

    /** One supervisor step: read, probe, time out, connect, push. Returns the lamps to
        drive on this tick: the lamp at espIp, and every other lamp heard announcing the
        studio (any studio in all-studios mode) within the timeout. */
    std::vector<juce::String> tick (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** The lamps this instance drives at this moment (see tick()). */
    std::vector<juce::String> lampAddresses (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** Starts looking for the lamp again, as after a restored project. */
    void restart (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** Sends one datagram; skipped when the port is outside 1..65535 or the address is not
        a lamp's plain IPv4 address (nothing is ever resolved by name here). Returns the
        number of bytes written (0 when skipped or failed). */
    int sendTo (const juce::String& address, int port, const juce::String& text) TOLVO_REQUIRES (configLock);

    /** Sends a configuration-port message to the setup address and, when it differs,
        to the lamp's address. Returns true when at least one datagram left. */
    bool sendToSetupAndLamp (const juce::String& text) TOLVO_REQUIRES (configLock);

    /** Where the password in the Wi-Fi details comes from. */
    enum class PasswordSource
    {
        typedNow,   // typed for this send, or none at all (an open network)
        kept        // the stored one, or one held in memory from an earlier send
    };

    enum class DetailsOutcome
    {
        sent,
        failed,       // a destination was allowed, but nothing left
        noLampHeard   // a kept password, and no lamp heard lately where it would go
    };

    /** Sends the Wi-Fi details datagram to the setup address and, when it differs, to the
        lamp's address, but there only if the lamp has spoken from that address in this
        process: the password never goes where no lamp was heard. A kept password, which
        nobody typed now, goes only to a lamp heard within LampTimings::lampTimeoutMs, or to the
        default setup address: an address a project names, or one DHCP has since given to
        another host, must not get it. Opens the short window in which the answer may come
        from the lamp's new address. */
    DetailsOutcome sendWifiDetails (const juce::String& ssid, const juce::String& password, PasswordSource source,
                                    std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** True once after the link came up: the lamp may have restarted, and hears the state at once. */
    bool takeCameUp() TOLVO_REQUIRES (configLock) { return std::exchange (linkCameUp, false); }

    /** The lamp's address before it moved, once: left without OFF. */
    juce::String takeMovedFrom() TOLVO_REQUIRES (configLock) { return std::exchange (lampMovedFrom, {}); }

    //==============================================================================
    // Read by the window and the drive without waiting.
    std::atomic<std::int64_t> lastSeenMs { 0 };
    std::atomic<bool> espOnline { false };

    juce::DatagramSocket sendSocket TOLVO_GUARDED_BY (configLock) { true };

    std::int64_t searchStartMs TOLVO_GUARDED_BY (configLock) = 0;
    bool notFoundShown TOLVO_GUARDED_BY (configLock) = false;
    bool wasOnline TOLVO_GUARDED_BY (configLock) = false;

private:
    void readReply (std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void readAnnouncement (std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void identifyLamp (const juce::String& address, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    bool speaksForTheLamp (const juce::String& sender, LampProtocol::Reply::Kind kind, std::int64_t nowMs) const
        TOLVO_REQUIRES (configLock);
    void probe (std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void timeOut (std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void connect (std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void askTheLamp() TOLVO_REQUIRES (configLock);
    void takeOthersAnswers (std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void adoptAnswer (LampProtocol::Reply::Kind kind, int number) TOLVO_REQUIRES (configLock);
    void pushPendingSettings (const std::vector<juce::String>& lamps, std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    LampConfig& config;
    WindowTexts& window;
    LampVoice& voice;
    AppSettings& settings;
    const int listener;   // this link's queue of the announcements the voice hears

    // The lamp's address before it moved (announced itself elsewhere).
    juce::String lampMovedFrom TOLVO_GUARDED_BY (configLock);
    bool linkCameUp TOLVO_GUARDED_BY (configLock) = false;

    // The link-up queries still to be answered, and since when this instance waits for
    // another's answers.
    static constexpr int brightnessQuery = 1, modeQuery = 2, studioQuery = 4;
    int unanswered TOLVO_GUARDED_BY (configLock) = 0;
    std::int64_t answersAwaitedSinceMs TOLVO_GUARDED_BY (configLock) = 0;

    // When the Wi-Fi details last left (0: not since the last answer): only then may their
    // answer come from an address other than the lamp's or the setup address.
    std::int64_t detailsSentMs TOLVO_GUARDED_BY (configLock) = 0;

    JUCE_DECLARE_NON_COPYABLE (LampLink)
};
