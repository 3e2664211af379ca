#pragma once

#include "protocol/LampTimings.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <vector>

/** What the process has heard from one address. */
struct LampHeard
{
    bool ever = false;         // a lamp spoke from there in this process
    bool fresh = false;        // ... within LampTimings::lampTimeoutMs
    int announcedStudio = 0;   // the studio it last announced there (0: none)
};

//==============================================================================
/** The lamps this process has heard speak from their own address: who announced which
    studio, and when each was last heard. Only datagrams whose sender is the address they
    are about are recorded, so a host that claims to be another cannot enter it here.

    Pure bookkeeping with the time passed in: no sockets, no clock, no lock.
*/
class HeardLamps
{
public:
    /** At most this many lamps are remembered; the one heard longest ago makes room. A
        network can name any number of addresses, the process keeps a bounded few. */
    static constexpr size_t maxLamps = 32;

    static constexpr int notAnAnnouncement = -1;

    /** Records a datagram from the lamp at `address`: an announcement of `studio` (1 to
        5), or notAnAnnouncement for a reply. Returns true when the lamp had not been heard
        for LampTimings::reappearAfterMs or more, or never. */
    bool heard (const juce::String& address, int studio, std::int64_t nowMs);

    /** Whether the lamp at this address has spoken from it in this process. */
    bool wasHeard (const juce::String& address) const;

    /** Whether the lamp at this address spoke from it within LampTimings::lampTimeoutMs. */
    bool isFresh (const juce::String& address, std::int64_t nowMs) const;

    /** The studio the lamp at this address last announced; 0 when it never announced. */
    int studioOf (const juce::String& address) const;

    /** The three above at once. */
    LampHeard about (const juce::String& address, std::int64_t nowMs) const;

    /** The lamps that announced this studio (any studio for 0) within LampTimings::lampTimeoutMs, oldest
        acquaintance first. */
    std::vector<juce::String> announcing (int studio, std::int64_t nowMs) const;

private:
    struct Lamp
    {
        std::int64_t firstHeardMs = 0;
        std::int64_t lastHeardMs = 0;
        std::int64_t lastAnnouncedMs = 0;
        int studio = 0;
        bool announced = false;
    };

    std::map<juce::String, Lamp> lamps;
};
