#include "voice/LampArbiter.h"
#include "protocol/LampTimings.h"

#include <algorithm>

namespace
{
    using Shown = LampArbiter::Shown;

    bool isLit (Shown shown) { return shown == Shown::Play || shown == Shown::Rec; }

    Shown shownFor (int state) { return state >= 2 ? Shown::Rec : (state == 1 ? Shown::Play : Shown::Off); }

    bool inOffMinute (const LampArbiter::Lamp& lamp, std::int64_t now)
    {
        return now - lamp.offSinceMs < LampTimings::offRepeatForMs;
    }

    // Whether the process still speaks for this lamp: lit, in the minute of its OFF, or not
    // decided yet. Past its OFF minute a lamp may be another machine's to light.
    bool stillOurs (const LampArbiter::Lamp& lamp, std::int64_t now)
    {
        return lamp.shown != Shown::Off || inOffMinute (lamp, now);
    }

    // A lamp still ours shows its studio's state whoever names it: a take is not over for a
    // lamp because its announcements were lost, another took its address, or the instance
    // naming it does not play. An all-studios instance that plays thus never shows PLAY on
    // the port of a studio with a take.
    int stateWanted (const LampArbiter::Demand& demand, bool ours)
    {
        if ((ours || demand.wished > 0) && demand.studio.has_value())
            return juce::jmax (demand.wished, *demand.studio);

        return demand.wished;
    }

    // An announcement of a lit lamp is answered, however recently it heard its state: it may
    // have rebooted dark since. A flood from its address waits its turn.
    bool answerDue (const LampArbiter::Lamp& lamp, std::int64_t now)
    {
        return lamp.answerDue && (! lamp.lastAnswerMs.has_value() || now - *lamp.lastAnswerMs >= LampTimings::answerGapMs);
    }

    // REC and PLAY are repeated, and OFF within its minute; a datagram that did not leave
    // is tried again sooner.
    bool repeatDue (const LampArbiter::Lamp& lamp, std::int64_t now)
    {
        return now - lamp.lastSendMs >= (lamp.told ? LampTimings::repeatMs : LampTimings::retryMs);
    }
}

//==============================================================================
int LampArbiter::stateOf (Shown shown)
{
    jassert (shown != Shown::Undecided);
    return shown == Shown::Rec ? 2 : (shown == Shown::Play ? 1 : 0);
}

LampArbiter::Demands LampArbiter::combine (const std::vector<LampWish>& wishes)
{
    Demands demands;

    for (const auto& wish : wishes)
    {
        if (! wish.lamp.isUsable())
            continue;

        for (const auto& port : wish.lamp.ports())
        {
            auto& demand = demands.named[port];
            demand.named = true;

            // Only an instance that has a say makes the lamp catch up: a scan or a switched-off
            // track that connects late leaves the lamp alone.
            if (wish.counts)
            {
                demand.wished = juce::jmax (demand.wished, wish.state);
                demand.catchUp = demand.catchUp || wish.catchUp;

                auto& studio = demands.studios[port.port];
                studio = juce::jmax (studio, wish.state);
            }
        }
    }

    return demands;
}

LampArbiter::Demand LampArbiter::Demands::on (const LampPort& port, bool addressLeft) const
{
    Demand demand;

    if (const auto found = named.find (port); found != named.end())
        demand = found->second;

    if (const auto found = studios.find (port.port); found != studios.end())
        demand.studio = found->second;

    demand.addressLeft = addressLeft;
    return demand;
}

LampArbiter::Decision LampArbiter::decide (const Lamp& lamp, const Demand& demand, std::int64_t now)
{
    Decision decision { lamp };
    auto& next = decision.lamp;

    if (! demand.named && ! isLit (lamp.shown) && demand.addressLeft)
    {
        decision.forget = true;
        return decision;
    }

    if (now < lamp.quietUntilMs)
        return decision;

    const bool ours = stillOurs (lamp, now);
    const auto wanted = shownFor (stateWanted (demand, ours));
    const bool catchUp = (lamp.catchUp || demand.catchUp) && ours;
    const bool answer = answerDue (lamp, now);
    next.catchUp = false;

    if (wanted != lamp.shown)
    {
        next.shown = wanted;

        if (wanted == Shown::Off)
            next.offSinceMs = now;

        decision.send = true;
    }
    else if (catchUp || answer)
    {
        if (answer)
            next.lastAnswerMs = now;

        decision.send = true;
    }
    else
    {
        // Past its OFF minute an address that kept failing is given up, told or not.
        decision.send = ours && repeatDue (lamp, now);
    }

    if (decision.send)
    {
        next.lastSendMs = now;
        next.told = true;
        next.answerDue = false;
    }

    decision.forget = ! demand.named && ! stillOurs (next, now);
    return decision;
}

std::vector<LampDatagram> LampArbiter::step (const std::vector<LampWish>& wishes, std::int64_t now)
{
    const auto demands = combine (wishes);

    // A port is this process's to speak to once it is wished REC or PLAY: first contact is
    // never OFF.
    for (const auto& [port, demand] : demands.named)
        if (demand.wished > 0)
            lamps.try_emplace (port);

    std::vector<LampDatagram> out;

    for (auto it = lamps.begin(); it != lamps.end();)
    {
        const auto& port = it->first;
        const bool left = std::find (movedAway.begin(), movedAway.end(), port.address) != movedAway.end();
        const auto decision = decide (it->second, demands.on (port, left), now);

        if (decision.send)
            out.push_back ({ port, stateOf (decision.lamp.shown) });

        if (decision.forget)
        {
            it = lamps.erase (it);
        }
        else
        {
            it->second = decision.lamp;
            ++it;
        }
    }

    movedAway.clear();
    return out;
}

void LampArbiter::failed (const LampDatagram& datagram)
{
    if (const auto found = lamps.find (datagram.to); found != lamps.end() && found->second.shown != Shown::Undecided
        && stateOf (found->second.shown) == datagram.state)
        found->second.told = false;
}

void LampArbiter::catchUp (const juce::String& address)
{
    for (auto& [port, lamp] : lamps)
        if (port.address == address)
            lamp.catchUp = true;
}

void LampArbiter::announced (const LampPort& port)
{
    if (const auto found = lamps.find (port); found != lamps.end() && isLit (found->second.shown))
        found->second.answerDue = true;
}

void LampArbiter::catchUpAll()
{
    for (auto& [port, lamp] : lamps)
        lamp.catchUp = true;
}

void LampArbiter::moved (const juce::String& address)
{
    movedAway.push_back (address);
}

void LampArbiter::adopt (const LampPort& port, std::int64_t now)
{
    auto& lamp = lamps[port];
    lamp.quietUntilMs = now + LampTimings::studioMoveMs;

    // A dark or unknown port is decided afresh (an OFF goes out, with its minute); a lit one
    // hears its state again.
    if (isLit (lamp.shown))
        lamp.catchUp = true;
    else
        lamp.shown = Shown::Undecided;
}

bool LampArbiter::litElsewhere (const juce::String& address, int port) const
{
    return std::any_of (lamps.begin(), lamps.end(), [&] (const auto& entry)
                        {
                            return entry.first.address == address && entry.first.port != port && isLit (entry.second.shown);
                        });
}

int LampArbiter::shownOn (const LampPort& port) const
{
    const auto it = lamps.find (port);
    return it == lamps.end() || it->second.shown == Shown::Undecided ? -1 : stateOf (it->second.shown);
}

std::vector<LampPort> LampArbiter::darkeningAt (std::int64_t now) const
{
    std::vector<LampPort> ports;

    // An OFF already repeated once is not owed again: a lamp another machine lit since is
    // left alone.
    for (const auto& [port, lamp] : lamps)
        if (lamp.shown == Shown::Off && inOffMinute (lamp, now) && (! lamp.told || now - lamp.offSinceMs < LampTimings::repeatMs))
            ports.push_back (port);

    return ports;
}

std::vector<LampPort> LampArbiter::owedAt (std::int64_t now) const
{
    auto ports = darkeningAt (now);

    for (const auto& [port, lamp] : lamps)
        if (isLit (lamp.shown))
            ports.push_back (port);

    std::sort (ports.begin(), ports.end());
    return ports;
}
