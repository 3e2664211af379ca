#include "LampLink.h"
#include "AppSettings.h"
#include "ConfigLimits.h"
#include "StatusTexts.h"
#include "LampTimings.h"

#include <algorithm>

LampLink::LampLink (LampConfig& c, WindowTexts& w, LampVoice& v, AppSettings& s)
    : config (c), window (w), voice (v), settings (s), listener (v.listen())
{
    sendSocket.bindToPort (0);
}

LampLink::~LampLink()
{
    voice.stopListening (listener);
}

void LampLink::restart (std::int64_t now)
{
    searchStartMs = now;
    lastSeenMs.store (0);
    espOnline.store (false);
    notFoundShown = false;
}

int LampLink::sendTo (const juce::String& address, int port, const juce::String& text)
{
    // A port beyond 65535 (a restored state may hold any number) would wrap to another port.
    // Only a plain IPv4 address of one host: a name would wait on the resolver on the
    // message thread, a broadcast address would reach every host on the network.
    if (port < 1 || port > 65535 || ! LampProtocol::isLampAddress (address))
        return 0;

    const auto utf8 = text.toUTF8();
    return juce::jmax (0, sendSocket.write (address, port, utf8.getAddress(), (int) utf8.sizeInBytes() - 1));
}

bool LampLink::sendToSetupAndLamp (const juce::String& text)
{
    bool sent = sendTo (config.setupIp, config.setupPort, text) > 0;

    if (config.espIp != config.setupIp)
        sent = (sendTo (config.espIp, config.setupPort, text) > 0) || sent;

    return sent;
}

LampLink::DetailsOutcome LampLink::sendWifiDetails (const juce::String& ssid, const juce::String& password,
                                                    PasswordSource source, std::int64_t now)
{
    const bool typed = source == PasswordSource::typedNow;
    const bool toSetup = typed || config.setupIp == LampProtocol::defaultSetupAddress || voice.isFresh (config.setupIp, now);
    const bool toLamp = config.espIp != config.setupIp
        && (typed ? voice.wasHeard (config.espIp) : voice.isFresh (config.espIp, now));

    if (! toSetup && ! toLamp)
        return DetailsOutcome::noLampHeard;

    const auto text = LampProtocol::wifiDetailsText (ssid, password);
    bool sent = false;

    if (toSetup)
        sent = sendTo (config.setupIp, config.setupPort, text) > 0;

    if (toLamp)
        sent = (sendTo (config.espIp, config.setupPort, text) > 0) || sent;

    if (! sent)
        return DetailsOutcome::failed;

    detailsSentMs = now;
    return DetailsOutcome::sent;
}

//==============================================================================
void LampLink::identifyLamp (const juce::String& address, std::int64_t now)
{
    // The lamp moved (a new address from the network): the old one is left without OFF,
    // since no lamp stands there now, or another that this process never lit.
    if (config.espIp.isNotEmpty() && config.espIp != address)
        lampMovedFrom = config.espIp;

    config.espIp = address;
    lastSeenMs.store (now);
    espOnline.store (true);
    notFoundShown = false;
}

bool LampLink::speaksForTheLamp (const juce::String& sender, LampProtocol::Reply::Kind kind, std::int64_t now) const
{
    // Replies count from the addresses asked: the setup address and the lamp's.
    if (sender == config.setupIp || (config.espIp.isNotEmpty() && sender == config.espIp))
        return true;

    // The answer to the Wi-Fi details may come from the lamp's new address on the studio
    // network, but only shortly after they were sent.
    using Kind = LampProtocol::Reply::Kind;
    return (kind == Kind::CfgOk || kind == Kind::CfgErr) && detailsSentMs != 0
        && now - detailsSentMs <= LampTimings::detailsAnswerWindowMs && LampProtocol::isLampAddress (sender);
}

void LampLink::readReply (std::int64_t now)
{
    if (sendSocket.waitUntilReady (true, 0) != 1)
        return;

    char buffer[LampProtocol::maxReplyBytes];
    juce::String sender;
    int senderPort = 0;
    const int n = sendSocket.read (buffer, (int) sizeof (buffer), false, sender, senderPort);

    if (n < 1)
        return;

    using Kind = LampProtocol::Reply::Kind;
    const auto reply = LampProtocol::parseReply (LampProtocol::textFromDatagram (buffer, n, LampProtocol::maxReplyBytes));

    if (reply.kind == Kind::None || ! speaksForTheLamp (sender, reply.kind, now))
        return;

    voice.heard (sender, HeardLamps::notAnAnnouncement, now);

    // One answer per request.
    if (reply.kind == Kind::CfgOk || reply.kind == Kind::CfgErr)
        detailsSentMs = 0;

    switch (reply.kind)
    {
        case Kind::CfgOk:
            identifyLamp (sender, now);
            window.show (reply.text.isNotEmpty() ? reply.text : StatusTexts::connected (sender));
            break;

        case Kind::LampIp:
            if (reply.text.isNotEmpty())
            {
                identifyLamp (reply.text, now);
                settings.saveConfig (config);
                window.show (StatusTexts::foundByPing (reply.text));
            }
            break;

        case Kind::Brightness:
        case Kind::Studio:
        case Kind::Mode:
            // The other instances of the process take the answer rather than ask themselves.
            if (sender == config.espIp)
                voice.answered (sender, reply.kind, reply.number);

            adoptAnswer (reply.kind, reply.number);
            break;

        case Kind::CfgErr:
            window.show (reply.text.isNotEmpty() ? reply.text : StatusTexts::joinFailed());
            break;

        case Kind::None:
            break;
    }
}

void LampLink::adoptAnswer (LampProtocol::Reply::Kind kind, int number)
{
    using Kind = LampProtocol::Reply::Kind;

    if (kind == Kind::Brightness && ! config.brightness.setByUser.load() && number >= 1)
    {
        config.brightness.store (ConfigLimits::brightness (number));
        settings.saveConfig (config);
    }
    else if (kind == Kind::Studio && ! config.studio.setByUser.load() && config.studio.load() != 0 && ConfigLimits::isOneStudio (number))
    {
        // All studios is always a choice (the user's, now or in a saved project): a lamp's
        // own studio never undoes it.
        config.studio.store (number);
        config.followStudio();
        settings.saveConfig (config);
    }
    else if (kind == Kind::Mode && ! config.lampMode.setByUser.load())
    {
        config.lampMode.store (ConfigLimits::lampMode (number));
        settings.saveConfig (config);
    }
}

void LampLink::readAnnouncement (std::int64_t now)
{
    // The voice has checked the sender and recorded the lamp as heard.
    const auto announcement = voice.nextAnnouncement (listener, now);

    if (! announcement)
        return;

    const auto& address = announcement->address;
    // The lamp at espIp counts as present while heard within the link's timeout, and, when
    // not heard yet, for that long after the search began: a saved lamp is not given up to
    // another of its studio that happens to announce first.
    const bool wasFresh = config.espIp.isNotEmpty() && address != config.espIp
        && (voice.isFresh (config.espIp, now)
            || (! voice.wasHeard (config.espIp) && now - searchStartMs <= LampTimings::lampTimeoutMs));

    // In all-studios mode an announcement identifies the lamp already known, whatever studio
    // it names; once that one has fallen silent, a lamp announcing the studio it last
    // announced is the same lamp at a new address (the network gave it another). The
    // others are driven as further lamps.
    const int studioNow = config.studio.load();

    if (studioNow == 0)
    {
        const bool movedHere = config.espIp.isNotEmpty() && ! wasFresh
            && voice.announcedStudio (config.espIp) == announcement->studio;

        if (address != config.espIp && ! movedHere)
            return;
    }
    else if (announcement->studio != studioNow)
    {
        return;
    }

    // A second lamp of the studio (one in the room, one at the door) keeps the link up and
    // is driven beside the first; it takes the first one's place only once that one has
    // fallen silent (it moved, or is gone).
    if (address != config.espIp && wasFresh)
    {
        lastSeenMs.store (now);
        return;
    }

    identifyLamp (address, now);
    settings.saveConfig (config);
    window.show (StatusTexts::foundByAnnouncement (address));
}

std::vector<juce::String> LampLink::lampAddresses (std::int64_t now)
{
    std::vector<juce::String> addresses;

    if (config.espIp.isNotEmpty())
        addresses.push_back (config.espIp);

    for (auto& address : voice.lampsAnnouncing (config.studio.load(), now))
        if (address != config.espIp)
            addresses.push_back (address);

    return addresses;
}

void LampLink::pushPendingSettings (const std::vector<juce::String>& lamps, std::int64_t now)
{
    const auto brightnessNow = config.brightness.pending.exchange (false);
    const auto modeNow = config.lampMode.pending.exchange (false);

    // A lamp that this process lights for another studio (another instance's take) is not
    // moved away from it: the studio waits until that lamp is dark.
    const bool studioWaits = config.studio.pending.load() && config.espIp.isNotEmpty()
        && voice.wouldDarken (config.espIp, config.studio.load());
    const auto studioNow = ! studioWaits && config.studio.pending.exchange (false);

    if (! (brightnessNow || modeNow || studioNow))
        return;

    // Brightness and mode reach the lamp this instance configures and every lamp that
    // announced its studio; in all-studios mode only its own lamp, since the others belong
    // to rooms it merely lights. The studio goes only to its own lamp. The setup address
    // hears each once.
    std::vector<juce::String> ownLamp;

    if (config.espIp.isNotEmpty())
        ownLamp.push_back (config.espIp);

    const auto& configured = config.studio.load() == 0 ? ownLamp : lamps;

    const auto toEachLamp = [&] (const std::vector<juce::String>& addresses, const juce::String& text, bool toStatePorts)
                                TOLVO_REQUIRES (configLock)
    {
        for (auto& address : addresses)
        {
            if (toStatePorts)
                for (auto& port : config.targetAt (address).ports())
                    sendTo (port.address, port.port, text);

            sendTo (address, config.setupPort, text);
        }

        if (std::find (addresses.begin(), addresses.end(), config.setupIp) == addresses.end())
            sendTo (config.setupIp, config.setupPort, text);
    };

    if (brightnessNow)
    {
        toEachLamp (configured, LampProtocol::settingText (LampProtocol::Setting::brightness, config.brightness.load()), true);
        settings.saveConfig (config);
    }

    if (modeNow)
    {
        toEachLamp (configured, LampProtocol::settingText (LampProtocol::Setting::mode, config.lampMode.load()), true);
        settings.saveConfig (config);
    }

    if (studioNow)
    {
        // A studio change goes to the configuration port only: the state ports are per studio.
        toEachLamp (ownLamp, LampProtocol::settingText (LampProtocol::Setting::studio, config.studio.load()), false);

        // The lamp keeps showing what it showed for its old studio until it hears the new
        // one's state: a take's REC there would otherwise stay lit.
        if (config.espIp.isNotEmpty())
            voice.reconfigured (config.espIp, config.studio.load(), now);

        settings.saveConfig (config);
    }
}

void LampLink::probe (std::int64_t now)
{
    if ((config.espIp.isEmpty() || ! espOnline.load()) && voice.claimProbe (now))
    {
        sendTo (config.setupIp, config.setupPort, LampProtocol::probeText());

        if (config.espIp.isNotEmpty() && config.espIp != config.setupIp)
            sendTo (config.espIp, config.setupPort, LampProtocol::probeText());
    }
}

void LampLink::timeOut (std::int64_t now)
{
    if (config.espIp.isEmpty())
        return;

    const auto seen = lastSeenMs.load();
    const auto reference = seen > 0 ? seen : searchStartMs;

    if (now - reference > LampTimings::lampTimeoutMs && ! notFoundShown)
    {
        espOnline.store (false);
        notFoundShown = true;
        window.show (StatusTexts::notFound());
    }
}

void LampLink::connect (std::int64_t now)
{
    const bool online = espOnline.load();

    if (online && ! wasOnline && config.espIp.isNotEmpty())
    {
        // What the user set is pushed; the rest is learned from the lamp.
        unanswered = 0;

        const auto pendOrLearn = [this] (std::atomic<bool>& setByUser, std::atomic<bool>& pending, int query)
                                     TOLVO_REQUIRES (configLock)
        {
            if (setByUser.load())
                pending.store (true);
            else
                unanswered |= query;
        };

        pendOrLearn (config.brightness.setByUser, config.brightness.pending, brightnessQuery);
        pendOrLearn (config.lampMode.setByUser, config.lampMode.pending, modeQuery);

        // Nothing to learn in all-studios mode, and nothing to push unless the user chose it here.
        if (config.studio.load() != 0 || config.studio.setByUser.load())
            pendOrLearn (config.studio.setByUser, config.studio.pending, studioQuery);

        // One instance of the process asks; the others take its answers.
        if (unanswered != 0 && voice.claimQueries (config.espIp, now))
            askTheLamp();
        else
            answersAwaitedSinceMs = now;

        // The lamp may have restarted, or never heard the state: it gets it on this tick.
        linkCameUp = true;
    }

    wasOnline = online;
}

void LampLink::askTheLamp()
{
    if ((unanswered & brightnessQuery) != 0)
        sendTo (config.espIp, config.setupPort, LampProtocol::queryText (LampProtocol::Setting::brightness));

    if ((unanswered & modeQuery) != 0)
        sendTo (config.espIp, config.setupPort, LampProtocol::queryText (LampProtocol::Setting::mode));

    if ((unanswered & studioQuery) != 0)
        sendTo (config.espIp, config.setupPort, LampProtocol::queryText (LampProtocol::Setting::studio));

    unanswered = 0;
}

void LampLink::takeOthersAnswers (std::int64_t now)
{
    if (unanswered == 0)
        return;

    using Kind = LampProtocol::Reply::Kind;
    const auto round = voice.answersOf (config.espIp);

    // The round another instance asked shortly before this link came up, or since.
    if (round.askedMs != 0 && round.askedMs >= answersAwaitedSinceMs - LampTimings::queryAnswerMs)
    {
        const auto take = [&] (int query, Kind kind, int number) TOLVO_REQUIRES (configLock)
        {
            if ((unanswered & query) != 0 && number >= 0)
            {
                adoptAnswer (kind, number);
                unanswered &= ~query;
            }
        };

        take (brightnessQuery, Kind::Brightness, round.brightness);
        take (modeQuery, Kind::Mode, round.mode);
        take (studioQuery, Kind::Studio, round.studio);
    }

    // The instance that asked has gone, or the lamp did not answer it: ask once ourselves.
    if (unanswered != 0 && now - answersAwaitedSinceMs >= LampTimings::queryAnswerMs)
    {
        voice.claimQueries (config.espIp, now);
        askTheLamp();
    }
}

std::vector<juce::String> LampLink::tick (std::int64_t now)
{
    readReply (now);
    readAnnouncement (now);
    probe (now);
    timeOut (now);
    connect (now);
    takeOthersAnswers (now);

    // The lamps this tick drives, asked of the voice once for the pushes, the window and the drive.
    auto lamps = lampAddresses (now);
    pushPendingSettings (lamps, now);

    {
        const GuardLock::Held held (window.uiLock);
        window.espIp = config.espIp;
        window.lampCount = (int) lamps.size();
    }

    return lamps;
}
