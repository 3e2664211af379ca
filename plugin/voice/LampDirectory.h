#pragma once

#include "voice/HeardLamps.h"
#include "protocol/LampProtocol.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

/** The process's directory of the lamps that announce themselves: the one socket on the
    announcement port (so an announcement sent to this host alone reaches every instance,
    not the one socket the system picked), what each lamp announced and when, and the
    claims that let one instance probe or query for all of them.

    It has no lock: its owner (LampVoice) holds it under its own. */
class LampDirectory
{
public:
    /** Binds the announcement port, shared with other host processes on this machine. */
    void open();

    /** An announcement read from the socket whose sender is the lamp it names. */
    struct Arrival
    {
        juce::String address;
        int studio = 1;
        bool reappeared = false;   // the lamp had been silent (HeardLamps::heard)
    };

    /** Reads what waits on the socket (at most maxAnnouncementReads), records the lamps and
        queues each announcement for every listener. */
    std::vector<Arrival> read (std::int64_t nowMs);

    /** A datagram from the lamp at this address, sent from that address (announcing a studio,
        or HeardLamps::notAnAnnouncement for a reply); true when it had fallen silent. */
    bool heard (const juce::String& address, int studio, std::int64_t nowMs);

    int listen();
    void stopListening (int listener);

    /** The next announcement queued for this listener, oldest first. */
    std::optional<LampProtocol::Announcement> next (int listener);

    /** What a lamp answered to the link-up queries (brightness, mode, studio), asked once
        per lamp per process: the first instance whose link comes up asks, the others take
        its answers, so a hundred instances do not ask a hundred times in one tick. */
    struct Answers
    {
        std::int64_t askedMs = 0;                      // when the latest round of queries went out; 0 never
        int brightness = -1, mode = -1, studio = -1;   // -1: not answered in that round
    };

    /** True when this caller is to ask the lamp now: no instance asked it within
        LampTimings::queryAnswerMs. */
    bool claimQueries (const juce::String& address, std::int64_t nowMs);

    /** The lamp's answer to one query, for every instance of the process. */
    void answered (const juce::String& address, LampProtocol::Reply::Kind kind, int number);

    Answers answersOf (const juce::String& address) const;

    /** True when this caller is to probe for a lamp now: no instance of the process
        probed within LampTimings::probeGapMs. */
    bool claimProbe (std::int64_t nowMs);

    const HeardLamps& lamps() const { return heardLamps; }

    /** Announcements kept for a listener that has not read them (the oldest make room), and
        read from the socket at one go: a flood costs bounded work and memory. */
    static constexpr size_t maxQueuedAnnouncements = 32;
    static constexpr int maxAnnouncementReads = 64;

private:
    juce::DatagramSocket socket { false };
    HeardLamps heardLamps;
    std::map<int, std::deque<LampProtocol::Announcement>> queues;
    int nextListener = 1;
    std::map<juce::String, Answers> answers;   // at most HeardLamps::maxLamps, the oldest asked make room
    std::optional<std::int64_t> lastProbeMs;
};
