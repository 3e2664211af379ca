#include "link/LinkSupervisor.h"
#include "protocol/ConfigLimits.h"
#include "protocol/LampTimings.h"
#include "voice/LampTarget.h"
#include "window/StatusTexts.h"

#include <algorithm>

using Kind = LampProtocol::Reply::Kind;
using Setting = LampProtocol::Setting;
namespace Act = LinkAction;

void LinkSupervisor::restart (std::int64_t now)
{
    searchStartMs = now;
    lastSeenMs = 0;
    online = false;
    notFoundShown = false;
}

void LinkSupervisor::identify (LinkActions& out, const LinkFacts& facts, const juce::String& address, std::int64_t now)
{
    // The lamp moved (a new address from the network): the old one is left without OFF,
    // since no lamp stands there now, or another that this process never lit.
    if (facts.espIp.isNotEmpty() && facts.espIp != address)
        lampMovedFrom = facts.espIp;

    out.push_back (Act::Identify { address });
    lastSeenMs = now;
    online = true;
    notFoundShown = false;
}

bool LinkSupervisor::speaksForTheLamp (const LinkFacts& facts, const juce::String& sender, Kind kind, std::int64_t now) const
{
    // Replies count from the addresses asked: the setup address and the lamp's.
    if (sender == facts.setupIp || (facts.espIp.isNotEmpty() && sender == facts.espIp))
        return true;

    // The answer to the Wi-Fi details may come from the lamp's new address on the studio
    // network, but only shortly after they were sent.
    return (kind == Kind::CfgOk || kind == Kind::CfgErr) && detailsSentMs != 0
        && now - detailsSentMs <= LampTimings::detailsAnswerWindowMs && LampProtocol::isLampAddress (sender);
}

//==============================================================================
LinkActions LinkSupervisor::heardReply (const LinkFacts& facts, const juce::String& sender, const LampProtocol::Reply& reply,
                                        std::int64_t now)
{
    LinkActions out;

    if (reply.kind == Kind::None || ! speaksForTheLamp (facts, sender, reply.kind, now))
        return out;

    out.push_back (Act::TellHeard { sender });

    // One answer per request.
    if (reply.kind == Kind::CfgOk || reply.kind == Kind::CfgErr)
        detailsSentMs = 0;

    switch (reply.kind)
    {
        case Kind::CfgOk:
            identify (out, facts, sender, now);
            out.push_back (Act::Show { reply.text.isNotEmpty() ? reply.text : StatusTexts::connected (sender) });
            break;

        case Kind::LampIp:
            if (reply.text.isNotEmpty())
            {
                identify (out, facts, reply.text, now);
                out.push_back (Act::Save {});
                out.push_back (Act::Show { StatusTexts::foundByPing (reply.text) });
            }
            break;

        case Kind::Brightness:
        case Kind::Studio:
        case Kind::Mode:
            // The other instances of the process take the answer rather than ask themselves.
            if (sender == facts.espIp)
                out.push_back (Act::TellAnswered { sender, reply.kind, reply.number });

            adopt (out, facts, reply.kind, reply.number);
            break;

        case Kind::CfgErr:
            out.push_back (Act::Show { reply.text.isNotEmpty() ? reply.text : StatusTexts::joinFailed() });
            break;

        case Kind::None:
            break;
    }

    return out;
}

void LinkSupervisor::adopt (LinkActions& out, const LinkFacts& facts, Kind kind, int number)
{
    if (kind == Kind::Brightness && ! facts.brightnessByUser && number >= 1)
    {
        out.push_back (Act::Adopt { Setting::brightness, ConfigLimits::brightness (number) });
        out.push_back (Act::Save {});
    }
    else if (kind == Kind::Studio && ! facts.studioByUser && facts.studio != 0 && ConfigLimits::isOneStudio (number))
    {
        // All studios is always a choice (the user's, now or in a saved project): a lamp's
        // own studio never undoes it.
        out.push_back (Act::Adopt { Setting::studio, number });
        out.push_back (Act::Save {});
    }
    else if (kind == Kind::Mode && ! facts.modeByUser)
    {
        out.push_back (Act::Adopt { Setting::mode, ConfigLimits::lampMode (number) });
        out.push_back (Act::Save {});
    }
}

//==============================================================================
LinkActions LinkSupervisor::heardAnnouncement (const LinkFacts& facts, const LampHeard& lamp,
                                               const LampProtocol::Announcement& announcement, std::int64_t now)
{
    LinkActions out;
    const auto& address = announcement.address;

    // The lamp at espIp counts as present while heard within the link's timeout, and, when
    // not heard yet, for that long after the search began: a saved lamp is not given up to
    // another of its studio that happens to announce first.
    const bool wasFresh = facts.espIp.isNotEmpty() && address != facts.espIp
        && (lamp.fresh || (! lamp.ever && now - searchStartMs <= LampTimings::lampTimeoutMs));

    // In all-studios mode an announcement identifies the lamp already known, whatever studio
    // it names; once that one has fallen silent, a lamp announcing the studio it last
    // announced is the same lamp at a new address (the network gave it another). The
    // others are driven as further lamps.
    if (facts.studio == 0)
    {
        const bool movedHere = facts.espIp.isNotEmpty() && ! wasFresh && lamp.announcedStudio == announcement.studio;

        if (address != facts.espIp && ! movedHere)
            return out;
    }
    else if (announcement.studio != facts.studio)
    {
        return out;
    }

    // A second lamp of the studio (one in the room, one at the door) keeps the link up and
    // is driven beside the first; it takes the first one's place only once that one has
    // fallen silent (it moved, or is gone).
    if (address != facts.espIp && wasFresh)
    {
        lastSeenMs = now;
        return out;
    }

    identify (out, facts, address, now);
    out.push_back (Act::Save {});
    out.push_back (Act::Show { StatusTexts::foundByAnnouncement (address) });
    return out;
}

//==============================================================================
LinkActions LinkSupervisor::look (const LinkFacts& facts, std::int64_t now)
{
    LinkActions out;

    // Probe: one instance of the process at a time.
    if (facts.espIp.isEmpty() || ! online)
        out.push_back (Act::Ask { Act::Claim::probe });

    timeOut (out, facts, now);

    if (online && ! wasOnline && facts.espIp.isNotEmpty())
        cameUp (out, facts, now);

    wasOnline = online;
    return out;
}

void LinkSupervisor::timeOut (LinkActions& out, const LinkFacts& facts, std::int64_t now)
{
    // The lamp, or the search for a saved one, silent too long.
    if (facts.espIp.isEmpty() || notFoundShown)
        return;

    const auto reference = lastSeenMs > 0 ? lastSeenMs : searchStartMs;

    if (now - reference > LampTimings::lampTimeoutMs)
    {
        online = false;
        notFoundShown = true;
        out.push_back (Act::Show { StatusTexts::notFound() });
    }
}

void LinkSupervisor::cameUp (LinkActions& out, const LinkFacts& facts, std::int64_t now)
{
    // What the user set is pushed; the rest is learned from the lamp.
    unanswered = 0;

    const auto pendOrLearn = [&] (bool setByUser, Setting setting, int query)
    {
        if (setByUser)
            out.push_back (Act::MarkPending { setting });
        else
            unanswered |= query;
    };

    pendOrLearn (facts.brightnessByUser, Setting::brightness, brightnessQuery);
    pendOrLearn (facts.modeByUser, Setting::mode, modeQuery);

    // Nothing to learn in all-studios mode, and nothing to push unless the user chose it here.
    if (facts.studio != 0 || facts.studioByUser)
        pendOrLearn (facts.studioByUser, Setting::studio, studioQuery);

    // One instance of the process asks; the others take its answers.
    if (unanswered != 0)
        out.push_back (Act::Ask { Act::Claim::queries });
    else
        answersAwaitedSinceMs = now;

    // The lamp may have restarted, or never heard the lamp state: it gets it on this tick.
    linkCameUp = true;
}

LinkActions LinkSupervisor::claimed (const LinkFacts& facts, Act::Claim claim, bool granted, std::int64_t now)
{
    LinkActions out;

    if (claim == Act::Claim::probe)
    {
        if (granted)
        {
            out.push_back (Act::Send { facts.setupIp, facts.setupPort, LampProtocol::probeText() });

            if (facts.espIp.isNotEmpty() && facts.espIp != facts.setupIp)
                out.push_back (Act::Send { facts.espIp, facts.setupPort, LampProtocol::probeText() });
        }
    }
    else if (unanswered != 0)   // when takeAnswers() asks, it has asked already: the claim only marks the round
    {
        if (granted)
            askTheLamp (out, facts);
        else
            answersAwaitedSinceMs = now;
    }

    return out;
}

void LinkSupervisor::askTheLamp (LinkActions& out, const LinkFacts& facts)
{
    const auto ask = [&] (int query, Setting setting)
    {
        if ((unanswered & query) != 0)
            out.push_back (Act::Send { facts.espIp, facts.setupPort, LampProtocol::queryText (setting) });
    };

    ask (brightnessQuery, Setting::brightness);
    ask (modeQuery, Setting::mode);
    ask (studioQuery, Setting::studio);
    unanswered = 0;
}

LinkActions LinkSupervisor::takeAnswers (const LinkFacts& facts, const LampDirectory::Answers& round, std::int64_t now)
{
    LinkActions out;

    if (unanswered == 0)
        return out;

    // The round another instance asked shortly before this link came up, or since.
    if (round.askedMs != 0 && round.askedMs >= answersAwaitedSinceMs - LampTimings::queryAnswerMs)
    {
        const auto take = [&] (int query, Kind kind, int number)
        {
            if ((unanswered & query) != 0 && number >= 0)
            {
                adopt (out, facts, kind, number);
                unanswered &= ~query;
            }
        };

        take (brightnessQuery, Kind::Brightness, round.brightness);
        take (modeQuery, Kind::Mode, round.mode);
        take (studioQuery, Kind::Studio, round.studio);
    }

    // The instance that asked has gone, or the lamp did not answer it: ask once ourselves,
    // as the round the others take.
    if (unanswered != 0 && now - answersAwaitedSinceMs >= LampTimings::queryAnswerMs)
    {
        out.push_back (Act::Ask { Act::Claim::queries });
        askTheLamp (out, facts);
    }

    return out;
}

//==============================================================================
void LinkSupervisor::toEachLamp (LinkActions& out, const LinkFacts& facts, const std::vector<juce::String>& addresses,
                                 const juce::String& text, bool toStatePorts)
{
    const bool allStudios = facts.studio == 0;

    for (auto& address : addresses)
    {
        if (toStatePorts)
            for (auto& port : LampTarget { address, allStudios ? 0 : facts.espPort, allStudios }.ports())
                out.push_back (Act::Send { port.address, port.port, text });

        out.push_back (Act::Send { address, facts.setupPort, text });
    }

    if (std::find (addresses.begin(), addresses.end(), facts.setupIp) == addresses.end())
        out.push_back (Act::Send { facts.setupIp, facts.setupPort, text });
}

LinkActions LinkSupervisor::push (const LinkFacts& facts, const LinkPushes& pushes, const std::vector<juce::String>& lamps)
{
    LinkActions out;

    // A lamp that this process lights for another studio (another instance's take) is not
    // moved away from it: the studio waits until that lamp is dark.
    const bool studioNow = pushes.studio && ! (facts.espIp.isNotEmpty() && pushes.studioWouldDarken);

    if (! (pushes.brightness || pushes.mode || studioNow))
        return out;

    // Brightness and mode reach the lamp this instance configures and every lamp that
    // announced its studio; in all-studios mode only its own lamp, since the others belong
    // to rooms it merely lights. The studio goes only to its own lamp. The setup address
    // hears each once.
    std::vector<juce::String> ownLamp;

    if (facts.espIp.isNotEmpty())
        ownLamp.push_back (facts.espIp);

    const auto& configured = facts.studio == 0 ? ownLamp : lamps;

    if (pushes.brightness)
    {
        toEachLamp (out, facts, configured, LampProtocol::settingText (Setting::brightness, facts.brightness), true);
        out.push_back (Act::Save {});
    }

    if (pushes.mode)
    {
        toEachLamp (out, facts, configured, LampProtocol::settingText (Setting::mode, facts.mode), true);
        out.push_back (Act::Save {});
    }

    if (studioNow)
    {
        // A studio change goes to the configuration port only: the state ports are per studio.
        toEachLamp (out, facts, ownLamp, LampProtocol::settingText (Setting::studio, facts.studio), false);
        out.push_back (Act::StudioPushed {});

        // The lamp keeps showing what it showed for its old studio until it hears the new
        // one's lamp state: a take's REC there would otherwise stay lit.
        if (facts.espIp.isNotEmpty())
            out.push_back (Act::TellReconfigured { facts.espIp, facts.studio });

        out.push_back (Act::Save {});
    }

    return out;
}

//==============================================================================
LinkActions LinkSupervisor::toSetupAndLamp (const LinkFacts& facts, const juce::String& text)
{
    LinkActions out { Act::Send { facts.setupIp, facts.setupPort, text } };

    if (facts.espIp != facts.setupIp)
        out.push_back (Act::Send { facts.espIp, facts.setupPort, text });

    return out;
}

LinkActions LinkSupervisor::wifiDetails (const LinkFacts& facts, const juce::String& text, bool typedNow,
                                         const LampHeard& atSetup, const LampHeard& atLamp)
{
    const bool toSetup = typedNow || facts.setupIp == LampProtocol::defaultSetupAddress || atSetup.fresh;
    const bool toLamp = facts.espIp != facts.setupIp && (typedNow ? atLamp.ever : atLamp.fresh);
    LinkActions out;

    if (toSetup)
        out.push_back (Act::Send { facts.setupIp, facts.setupPort, text });

    if (toLamp)
        out.push_back (Act::Send { facts.espIp, facts.setupPort, text });

    return out;
}
