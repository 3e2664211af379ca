/*
 * Keeps a bounded table of lamps by address and answers questions about it for the time the caller
 * passes in. Only heard() changes the table; the queries never drop a silent lamp, which stays
 * known until a new address needs its place. Any datagram renews lastHeardMs but only an
 * announcement renews lastAnnouncedMs, so a lamp that merely replies stays fresh yet drops out of
 * announcing().
 */
#include "voice/HeardLamps.h"

#include <algorithm>

bool HeardLamps::heard (const juce::String& address, int studio, std::int64_t now)
{
    auto found = lamps.find (address);

    if (found == lamps.end())
    {
        // Reached only for a new address, so a known lamp never pushes another out.
        if (lamps.size() >= maxLamps)
        {
            const auto oldest = std::min_element (lamps.begin(), lamps.end(), [] (const auto& a, const auto& b)
                                                  {
                                                      return a.second.lastHeardMs < b.second.lastHeardMs;
                                                  });

            lamps.erase (oldest);
        }

        found = lamps.emplace (address, Lamp {}).first;
        found->second.firstHeardMs = now;
        found->second.lastHeardMs = now - LampTimings::reappearAfterMs;   // a first word counts as a return
    }

    auto& lamp = found->second;
    // Worked out before lastHeardMs is overwritten: a lamp last heard at 5000 has not reappeared
    // at 14999, but has at 15000.
    const bool reappeared = now - lamp.lastHeardMs >= LampTimings::reappearAfterMs;
    lamp.lastHeardMs = now;

    // A reply leaves the last announced studio as it was.
    if (studio != notAnAnnouncement)
    {
        lamp.lastAnnouncedMs = now;
        lamp.studio = studio;
        lamp.announced = true;
    }

    return reappeared;
}

bool HeardLamps::wasHeard (const juce::String& address) const
{
    return lamps.count (address) > 0;
}

bool HeardLamps::isFresh (const juce::String& address, std::int64_t now) const
{
    const auto found = lamps.find (address);
    return found != lamps.end() && now - found->second.lastHeardMs <= LampTimings::lampTimeoutMs;
}

int HeardLamps::studioOf (const juce::String& address) const
{
    const auto it = lamps.find (address);
    // No age limit here: the studio stands however long ago it was announced.
    return it != lamps.end() && it->second.announced ? it->second.studio : 0;
}

LampHeard HeardLamps::about (const juce::String& address, std::int64_t now) const
{
    return { wasHeard (address), isFresh (address, now), studioOf (address) };
}

std::vector<juce::String> HeardLamps::announcing (int studio, std::int64_t now) const
{
    // The first-heard time leads each pair so that sorting goes by it, with ties settled by
    // address.
    std::vector<std::pair<std::int64_t, juce::String>> found;

    for (const auto& [address, lamp] : lamps)
        if (lamp.announced && now - lamp.lastAnnouncedMs <= LampTimings::lampTimeoutMs && (studio == 0 || lamp.studio == studio))
            found.emplace_back (lamp.firstHeardMs, address);

    std::sort (found.begin(), found.end());

    std::vector<juce::String> addresses;

    for (auto& [first, address] : found)
        addresses.push_back (address);

    return addresses;
}
