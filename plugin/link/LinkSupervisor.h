#pragma once

#include "protocol/LampProtocol.h"
#include "voice/LampDirectory.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

/** The instance's configuration as the link decides by it. The owner reads it afresh
    before every step, so a step sees what the one before it changed. */
struct LinkFacts
{
    juce::String espIp, setupIp;
    int espPort = 0, setupPort = 0;
    int studio = 1, brightness = 100, mode = 0;
    bool brightnessByUser = false, modeByUser = false, studioByUser = false;
};

/** The pending settings a step may push, taken by the owner: brightness and mode are
    taken from their flags, the studio stays pending until the step says it went. */
struct LinkPushes
{
    bool brightness = false, mode = false, studio = false;
    bool studioWouldDarken = false;   // moving espIp's lamp now would darken another instance's take
};

/** What a step asks its owner to do, in order. */
namespace LinkAction
{
    /** One datagram. */
    struct Send
    {
        juce::String address;
        int port = 0;
        juce::String text;
    };

    /** A status text for the window. */
    struct Show
    {
        juce::String text;
    };

    /** The configuration changed: the settings file takes it. */
    struct Save
    {
    };

    /** The lamp is at this address now. */
    struct Identify
    {
        juce::String address;
    };

    /** A setting learned from the lamp (already within its limits), not one the user set. */
    struct Adopt
    {
        LampProtocol::Setting setting;
        int value = 0;
    };

    /** This setting waits to be pushed by the next tick's push(). */
    struct MarkPending
    {
        LampProtocol::Setting setting;
    };

    /** The pending studio reached the lamp. */
    struct StudioPushed
    {
    };

    /** The voice is told: the lamp spoke from this address (not an announcement). */
    struct TellHeard
    {
        juce::String address;
    };

    /** The voice is told: the lamp answered a query, for the other instances to take. */
    struct TellAnswered
    {
        juce::String address;
        LampProtocol::Reply::Kind kind;
        int number = 0;
    };

    /** The voice is told: the lamp at this address was moved to this studio. */
    struct TellReconfigured
    {
        juce::String address;
        int studio = 0;
    };

    /** What only one instance of the process may do at a time: the owner asks the voice
        and hands the answer to LinkSupervisor::claimed(). */
    enum class Claim
    {
        probe,    // look for the lamp ("PING")
        queries   // ask the lamp its settings at link-up
    };

    struct Ask
    {
        Claim claim;
    };
}

using LinkActions = std::vector<std::variant<LinkAction::Send, LinkAction::Show, LinkAction::Save, LinkAction::Identify,
                                             LinkAction::Adopt, LinkAction::MarkPending, LinkAction::StudioPushed,
                                             LinkAction::TellHeard, LinkAction::TellAnswered, LinkAction::TellReconfigured,
                                             LinkAction::Ask>>;

/** The link's decisions, with no socket, clock or lock in it: each event (a reply, an
    announcement, a tick's look, a claim's answer, another instance's answers, the pending
    settings) goes in with the facts and the time, and what is to be sent, shown, saved,
    identified or told to the voice comes out. LampLink owns the socket and carries the
    actions out.

    One instance's supervisor: its owner holds configLock for every call. */
class LinkSupervisor
{
public:
    /** Starts looking for the lamp again, as after a restored project. */
    void restart (std::int64_t nowMs);

    /** A datagram on the sending socket, parsed, from this sender. */
    LinkActions heardReply (const LinkFacts&, const juce::String& sender, const LampProtocol::Reply&, std::int64_t nowMs);

    /** An announcement the voice heard and checked; `lamp` is what it heard from espIp. */
    LinkActions heardAnnouncement (const LinkFacts&, const LampHeard& lamp, const LampProtocol::Announcement&,
                                   std::int64_t nowMs);

    /** The first half of a tick: probe, time the lamp out, notice the link come up. */
    LinkActions look (const LinkFacts&, std::int64_t nowMs);

    /** The voice's answer to an Ask. */
    LinkActions claimed (const LinkFacts&, LinkAction::Claim, bool granted, std::int64_t nowMs);

    /** Whether the link waits for the answers to its link-up queries (then takeAnswers()
        is to be given the voice's latest round for espIp). */
    bool awaitsAnswers() const { return unanswered != 0; }

    /** Takes the answers another instance got; asks itself when none came in time. */
    LinkActions takeAnswers (const LinkFacts&, const LampDirectory::Answers& round, std::int64_t nowMs);

    /** The last of a tick: the pending settings go to the lamps this tick drives. */
    static LinkActions push (const LinkFacts&, const LinkPushes&, const std::vector<juce::String>& lamps);

    /** Where a configuration-port text goes: the setup address and, when it differs, the lamp's. */
    static LinkActions toSetupAndLamp (const LinkFacts&, const juce::String& text);

    /** Where the Wi-Fi details go: the setup address and, when it differs, the lamp's, but
        there only if the lamp has spoken from that address in this process. A kept password
        (nobody typed it now) goes only where a lamp was heard within
        LampTimings::lampTimeoutMs, or to the default setup address. Empty when no lamp was
        heard where it would go. */
    static LinkActions wifiDetails (const LinkFacts&, const juce::String& text, bool typedNow, const LampHeard& atSetup,
                                    const LampHeard& atLamp);

    /** The Wi-Fi details left: for a while their answer may come from the lamp's new address. */
    void detailsLeft (std::int64_t nowMs) { detailsSentMs = nowMs; }

    /** The lamp is to identify itself again (its studio changed). */
    void mustIdentifyAgain() { online = false; }

    /** True once after the link came up: the lamp may have restarted, and hears the lamp state at once. */
    bool takeCameUp() { return std::exchange (linkCameUp, false); }

    /** The lamp's address before it moved, once: left without OFF. */
    juce::String takeMovedFrom() { return std::exchange (lampMovedFrom, {}); }

    //==============================================================================
    std::int64_t searchStartMs = 0;
    std::int64_t lastSeenMs = 0;   // the lamp last spoke (0: not since the search began)
    bool online = false;
    bool notFoundShown = false;
    bool wasOnline = false;

private:
    void identify (LinkActions&, const LinkFacts&, const juce::String& address, std::int64_t nowMs);
    bool speaksForTheLamp (const LinkFacts&, const juce::String& sender, LampProtocol::Reply::Kind, std::int64_t nowMs) const;
    void timeOut (LinkActions&, const LinkFacts&, std::int64_t nowMs);
    void cameUp (LinkActions&, const LinkFacts&, std::int64_t nowMs);
    static void adopt (LinkActions&, const LinkFacts&, LampProtocol::Reply::Kind, int number);
    /** Sends to each address's configuration port (and its state ports when asked) and
        once to the setup address. */
    static void toEachLamp (LinkActions&, const LinkFacts&, const std::vector<juce::String>& addresses,
                            const juce::String& text, bool toStatePorts);
    void askTheLamp (LinkActions&, const LinkFacts&);

    // The lamp's address before it moved (announced itself elsewhere).
    juce::String lampMovedFrom;
    bool linkCameUp = false;

    // The link-up queries still to be answered, and since when this instance waits for
    // another's answers.
    static constexpr int brightnessQuery = 1, modeQuery = 2, studioQuery = 4;
    int unanswered = 0;
    std::int64_t answersAwaitedSinceMs = 0;

    // When the Wi-Fi details last left (0: not since the last answer): only then may their
    // answer come from an address other than the lamp's or the setup address.
    std::int64_t detailsSentMs = 0;
};
