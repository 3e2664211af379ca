#pragma once

// link/: one instance's exchange with its lamp. LinkSupervisor decides, without I/O, what
// to send, show and save from what arrived and the time; LampLink owns the sending socket
// and carries those decisions out on each tick.

#include "config/AppSettings.h"
#include "config/LampConfig.h"
#include "protocol/LampProtocol.h"
#include "voice/LampVoice.h"
#include "link/LinkSupervisor.h"
#include "window/StatusBoard.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <vector>

/** One instance's link to its lamp: on every tick it reads what the lamp sent and what the
    voice heard, hands each to the supervisor with the facts of the moment and carries out
    what it says. Time is passed in, so tests drive it by hand. Everything here belongs to
    whoever holds configLock (the tick, the window's handlers, a host's project save or
    restore); only espOnline, which the window reads without waiting, is an atomic. */
class LampLink
{
public:
    LampLink (LampConfig&, StatusBoard&, LampVoice&, AppSettings&);
    ~LampLink();

    /** One supervisor step: read, probe, time out, connect, push. Returns the lamps to
        drive on this tick: the lamp at espIp, and every other lamp heard announcing the
        studio (any studio in all-studios mode) within the timeout. */
    std::vector<juce::String> tick (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** The lamps this instance drives at this moment (see tick()). */
    std::vector<juce::String> lampAddresses (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** Starts looking for the lamp again, as after a restored project. */
    void restart (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** The lamp is to identify itself again, on its new studio's port. */
    void mustIdentifyAgain() TOLVO_REQUIRES (configLock);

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

    /** Sends the Wi-Fi details datagram where LinkSupervisor::wifiDetails() allows: the
        password never goes where no lamp was heard, and a kept one only where a lamp was
        heard lately or to the default setup address. Opens the short window in which the
        answer may come from the lamp's new address. */
    DetailsOutcome sendWifiDetails (const juce::String& ssid, const juce::String& password, PasswordSource source,
                                    std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** True once after the link came up: the lamp may have restarted, and hears the lamp state at once. */
    bool takeCameUp() TOLVO_REQUIRES (configLock) { return supervisor.takeCameUp(); }

    /** The lamp's address before it moved, once: left without OFF. */
    juce::String takeMovedFrom() TOLVO_REQUIRES (configLock) { return supervisor.takeMovedFrom(); }

    //==============================================================================
    // Read by the window and the drive without waiting: the supervisor's word, published
    // after each of its steps.
    std::atomic<bool> espOnline { false };

    juce::DatagramSocket sendSocket TOLVO_GUARDED_BY (configLock) { true };
    LinkSupervisor supervisor TOLVO_GUARDED_BY (configLock);

private:
    LinkFacts facts() const TOLVO_REQUIRES (configLock);
    LinkPushes takePushes() TOLVO_REQUIRES (configLock);
    void readReply (std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void readAnnouncement (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    void carryOut (const LinkActions&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::Send&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::Show&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::Save&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::Identify&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::Adopt&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::MarkPending&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::StudioPushed&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::TellHeard&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::TellAnswered&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::TellReconfigured&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);
    void carryOut (const LinkAction::Ask&, std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** Sends each datagram of a list that holds only sends; true when at least one left. */
    bool sendEach (const LinkActions&) TOLVO_REQUIRES (configLock);

    UserSetting<int>& settingOf (LampProtocol::Setting) TOLVO_REQUIRES (configLock);

    LampConfig& config;
    StatusBoard& board;
    LampVoice& voice;
    AppSettings& settings;
    const int listener;   // this link's queue of the announcements the voice hears

    JUCE_DECLARE_NON_COPYABLE (LampLink)
};
