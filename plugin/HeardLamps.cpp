#include "HeardLamps.h"

#include <algorithm>

bool HeardLamps::heard (const juce::String& address, int studio, std::int64_t now)
{
    auto found = lamps.find (address);

    if (found == lamps.end())
    {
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
    bool reappeared = now - lamp.lastHeardMs >= LampTimings::reappearAfterMs;
    lamp.lastHeardMs = now;

    if (studio != notAnAnnouncement)
    {
        // A lamp announces on a rhythm of its own: one that missed its rhythm by half again may
        // have restarted dark in between, however short its silence.
        const auto gap = now - lamp.lastAnnouncedMs;

        // Never on gaps under a second: a flood of announcements earns no datagrams.
        if (lamp.announced && lamp.announceGapMs > 0 && gap >= LampTimings::rhythmMinGapMs
            && gap > lamp.announceGapMs * 3 / 2 + LampTimings::rhythmSlackMs)
            reappeared = true;

        // The rhythm is the lamp's own: gaps under a second (a flood from its address) are none.
        if (lamp.announced && gap >= LampTimings::rhythmMinGapMs)
            lamp.announceGapMs = gap;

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
    return it != lamps.end() && it->second.announced ? it->second.studio : 0;
}

LampHeard HeardLamps::about (const juce::String& address, std::int64_t now) const
{
    return { wasHeard (address), isFresh (address, now), studioOf (address) };
}

std::vector<juce::String> HeardLamps::announcing (int studio, std::int64_t now) const
{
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
