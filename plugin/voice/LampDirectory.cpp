/*
 * Drains the announcement socket, notes each accepted lamp in heardLamps and copies its
 * announcement into one queue per listener, which next() empties at that listener's own pace.
 * Separately, claimProbe() and claimQueries() grant a turn by storing its time, so later callers
 * are refused until the gap has passed. answered() fills the record that claimQueries() opened,
 * and answersOf() reads it, so the claim has to come first.
 */
#include "voice/LampDirectory.h"
#include "protocol/LampTimings.h"

#include <algorithm>

void LampDirectory::open()
{
    // Must come before the bind: the option has no effect on a port already taken.
    socket.setEnablePortReuse (true);
    socket.bindToPort (LampProtocol::announcePort);
}

std::vector<LampDirectory::Arrival> LampDirectory::read (std::int64_t now)
{
    std::vector<Arrival> arrivals;

    // The zero timeout makes this a poll, so the caller never waits; datagrams beyond the limit
    // stay in the socket for the next call.
    for (int reads = 0; reads < maxAnnouncementReads && socket.waitUntilReady (true, 0) == 1; ++reads)
    {
        char buffer[LampProtocol::maxAnnouncementBytes];
        juce::String sender;
        int senderPort = 0;
        const int n = socket.read (buffer, (int) sizeof (buffer), false, sender, senderPort);

        if (n < 1)
            break;

        const auto announcement = LampProtocol::parseAnnouncement (
            LampProtocol::textFromDatagram (buffer, n, LampProtocol::maxAnnouncementBytes));

        // A lamp speaks for itself only: an announcement naming another address than its
        // sender's is a host claiming to be a lamp.
        if (! announcement || announcement->address != sender)
            continue;

        const bool reappeared = heardLamps.heard (announcement->address, announcement->studio, now);
        arrivals.push_back ({ announcement->address, announcement->studio, reappeared });

        for (auto& [id, queue] : queues)
        {
            // Making room first keeps the bound exact: with 32 queued, the oldest goes and the new
            // one makes 32 again.
            if (queue.size() >= maxQueuedAnnouncements)
                queue.pop_front();

            queue.push_back (*announcement);
        }
    }

    return arrivals;
}

bool LampDirectory::heard (const juce::String& address, int studio, std::int64_t now)
{
    return heardLamps.heard (address, studio, now);
}

int LampDirectory::listen()
{
    const int id = nextListener++;
    // Indexing creates the empty queue; read() fills existing queues only, so a listener gets
    // nothing read before this call.
    queues[id];
    return id;
}

void LampDirectory::stopListening (int listener)
{
    queues.erase (listener);
}

std::optional<LampProtocol::Announcement> LampDirectory::next (int listener)
{
    const auto it = queues.find (listener);

    if (it == queues.end() || it->second.empty())
        return std::nullopt;

    auto first = std::move (it->second.front());
    it->second.pop_front();
    return first;
}

bool LampDirectory::claimProbe (std::int64_t now)
{
    // A refusal leaves lastProbeMs alone, so steady asking cannot postpone the next probe.
    if (lastProbeMs.has_value() && now - *lastProbeMs <= LampTimings::probeGapMs)
        return false;

    lastProbeMs = now;
    return true;
}

bool LampDirectory::claimQueries (const juce::String& address, std::int64_t now)
{
    if (const auto it = answers.find (address); it != answers.end() && now - it->second.askedMs < LampTimings::queryAnswerMs)
        return false;

    // An address already on record reuses its entry, so nothing is evicted for it even when the
    // map is full.
    if (answers.size() >= HeardLamps::maxLamps && answers.count (address) == 0)
        answers.erase (std::min_element (answers.begin(), answers.end(), [] (const auto& a, const auto& b)
                                         {
                                             return a.second.askedMs < b.second.askedMs;
                                         }));

    auto& round = answers[address];
    // Back to -1 throughout, so a value from an earlier round cannot pass for an answer to this
    // one.
    round = {};
    round.askedMs = now;
    return true;
}

void LampDirectory::answered (const juce::String& address, LampProtocol::Reply::Kind kind, int number)
{
    const auto it = answers.find (address);

    // Only answers to a round of queries count: an unasked reply is no news to the others.
    if (it == answers.end())
        return;

    using Kind = LampProtocol::Reply::Kind;

    if (kind == Kind::Brightness)
        it->second.brightness = number;
    else if (kind == Kind::Mode)
        it->second.mode = number;
    else if (kind == Kind::Studio)
        it->second.studio = number;
}

LampDirectory::Answers LampDirectory::answersOf (const juce::String& address) const
{
    const auto it = answers.find (address);
    return it == answers.end() ? Answers {} : it->second;
}
