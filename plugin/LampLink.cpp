#include "PluginProcessor.h"
#include "ConfigLimits.h"
#include "LampProtocol.h"

#include <algorithm>

int TolvoAudioProcessor::sendTo (const juce::String& address, int port, const juce::String& text)
{
    // A port beyond 65535 (a restored state may hold any number) would wrap to another port.
    // Only a plain IPv4 address of one host: a name would wait on the resolver on the
    // message thread, a broadcast address would reach every host on the network.
    if (port < 1 || port > 65535 || ! LampProtocol::isLampAddress (address))
        return 0;

    const auto utf8 = text.toUTF8();
    return juce::jmax (0, sendSocket.write (address, port, utf8.getAddress(), (int) utf8.sizeInBytes() - 1));
}

bool TolvoAudioProcessor::sendToSetupAndLamp (const juce::String& text)
{
    bool sent = sendTo (setupIp, setupPort, text) > 0;

    if (espIp != setupIp)
        sent = (sendTo (espIp, setupPort, text) > 0) || sent;

    return sent;
}

bool TolvoAudioProcessor::sendWifiDetails (const juce::String& ssid, const juce::String& password, std::int64_t now)
{
    const auto text = LampProtocol::wifiDetailsText (ssid, password);
    bool sent = sendTo (setupIp, setupPort, text) > 0;

    if (espIp != setupIp && voice->wasHeard (espIp))
        sent = (sendTo (espIp, setupPort, text) > 0) || sent;

    if (sent)
        detailsSentMs = now;

    return sent;
}

void TolvoAudioProcessor::sendLampState (LampState state)
{
    lastSentState = state;
    sendControl (LampProtocol::stateText ((int) state));
}

void TolvoAudioProcessor::sendControl (const juce::String& text)
{
    if (espIp.isEmpty())
        return;

    const int studioNow = studio.load();

    if (studioNow != 0)
    {
        sendTo (espIp, espPort, text);
        return;
    }

    for (int port = firstLampPort; port <= lastLampPort; ++port)
        sendTo (espIp, port, text);
}

//==============================================================================
void TolvoAudioProcessor::identifyLamp (const juce::String& address, std::int64_t now)
{
    // The lamp moved (a new address from the network): the old one is left without OFF,
    // since no lamp stands there now, or another that this process never lit.
    if (espIp.isNotEmpty() && espIp != address)
        lampMovedFrom = espIp;

    espIp = address;
    lastSeenMs.store (now);
    espOnline.store (true);
    notFoundShown = false;
}

bool TolvoAudioProcessor::speaksForTheLamp (const juce::String& sender, LampProtocol::Reply::Kind kind, std::int64_t now) const
{
    // Replies count from the addresses asked: the setup address and the lamp's.
    if (sender == setupIp || (espIp.isNotEmpty() && sender == espIp))
        return true;

    // The answer to the Wi-Fi details may come from the lamp's new address on the studio
    // network, but only shortly after they were sent.
    using Kind = LampProtocol::Reply::Kind;
    return (kind == Kind::CfgOk || kind == Kind::CfgErr) && detailsSentMs != 0
        && now - detailsSentMs <= detailsAnswerWindowMs && LampProtocol::isLampAddress (sender);
}

void TolvoAudioProcessor::readReply (std::int64_t now)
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

    voice->heard (sender, HeardLamps::notAnAnnouncement, now);

    // One answer per request.
    if (reply.kind == Kind::CfgOk || reply.kind == Kind::CfgErr)
        detailsSentMs = 0;

    switch (reply.kind)
    {
        case Kind::CfgOk:
            identifyLamp (sender, now);
            statusText = reply.text.isNotEmpty() ? reply.text : StatusTexts::connected (sender);
            break;

        case Kind::LampIp:
            if (reply.text.isNotEmpty())
            {
                identifyLamp (reply.text, now);
                saveToDisk();
                statusText = StatusTexts::foundByPing (reply.text);
            }
            break;

        case Kind::Brightness:
            if (! brightnessSetByUser.load() && reply.number >= 1)
            {
                brightness.store (ConfigLimits::brightness (reply.number));
                saveToDisk();
            }
            break;

        case Kind::Studio:
            // All studios is always a choice (the user's, now or in a saved project): a
            // lamp's own studio never undoes it.
            if (! studioSetByUser.load() && studio.load() != 0 && reply.number >= 1 && reply.number <= 5)
            {
                studio.store (reply.number);
                espPort = 4299 + reply.number;
                saveToDisk();
            }
            break;

        case Kind::Mode:
            if (! modeSetByUser.load())
            {
                lampMode.store (reply.number == 1 ? 1 : 0);
                saveToDisk();
            }
            break;

        case Kind::CfgErr:
            statusText = reply.text.isNotEmpty() ? reply.text : StatusTexts::joinFailed();
            break;

        case Kind::None:
            break;
    }
}

void TolvoAudioProcessor::readAnnouncement (std::int64_t now)
{
    if (listenSocket.waitUntilReady (true, 0) != 1)
        return;

    char buffer[LampProtocol::maxAnnouncementBytes];
    juce::String sender;
    int senderPort = 0;
    const int n = listenSocket.read (buffer, (int) sizeof (buffer), false, sender, senderPort);

    if (n < 1)
        return;

    const auto announcement = LampProtocol::parseAnnouncement (
        LampProtocol::textFromDatagram (buffer, n, LampProtocol::maxAnnouncementBytes));

    // A lamp speaks for itself only: an announcement naming another address than its
    // sender's is a host claiming to be a lamp, and changes nothing.
    if (! announcement || announcement->address != sender)
        return;

    const auto& address = announcement->address;
    const bool wasFresh = espIp.isNotEmpty() && voice->isFresh (espIp, now);
    voice->heard (address, announcement->studio, now);

    // In all-studios mode an announcement identifies only the lamp already known, whatever
    // studio it names; the others are driven as the studio's further lamps.
    const int studioNow = studio.load();

    if (studioNow == 0 ? address != espIp : announcement->studio != studioNow)
        return;

    // A second lamp of the studio (one in the room, one at the door) keeps the link up and
    // is driven beside the first; it takes the first one's place only once that one has
    // fallen silent (it moved, or is gone).
    if (address != espIp && wasFresh)
    {
        lastSeenMs.store (now);
        return;
    }

    identifyLamp (address, now);
    saveToDisk();
    statusText = StatusTexts::foundByAnnouncement (address);
}

std::vector<juce::String> TolvoAudioProcessor::lampAddresses (std::int64_t now)
{
    std::vector<juce::String> addresses;

    if (espIp.isNotEmpty())
        addresses.push_back (espIp);

    for (auto& address : voice->lampsAnnouncing (studio.load(), now))
        if (address != espIp)
            addresses.push_back (address);

    return addresses;
}

void TolvoAudioProcessor::pushPendingSettings (const std::vector<juce::String>& lamps)
{
    const auto brightnessNow = brightnessPending.exchange (false);
    const auto modeNow = modePending.exchange (false);
    const auto studioNow = studioPending.exchange (false);

    if (! (brightnessNow || modeNow || studioNow))
        return;

    // Every lamp of the studio follows; the setup address hears it once.

    const auto toEachLamp = [&] (const juce::String& text, bool toStatePorts)
    {
        for (auto& address : lamps)
        {
            if (toStatePorts)
                for (auto& port : lampTargetAt (address).ports())
                    sendTo (port.address, port.port, text);

            sendTo (address, setupPort, text);
        }

        if (std::find (lamps.begin(), lamps.end(), setupIp) == lamps.end())
            sendTo (setupIp, setupPort, text);
    };

    if (brightnessNow)
    {
        toEachLamp ("BRIGHT:" + juce::String (brightness.load()), true);
        saveToDisk();
    }

    if (modeNow)
    {
        toEachLamp ("MODE:" + juce::String (lampMode.load()), true);
        saveToDisk();
    }

    if (studioNow)
    {
        // A studio change goes to the configuration port only: the state ports are per studio.
        toEachLamp ("STUDIO:" + juce::String (studio.load()), false);
        saveToDisk();
    }
}

void TolvoAudioProcessor::tick (std::int64_t now)
{
    readReply (now);
    readAnnouncement (now);

    if ((espIp.isEmpty() || ! espOnline.load()) && now - lastPingMs() > 3000)
    {
        lastPingMs() = now;
        sendTo (setupIp, setupPort, "PING");

        if (espIp.isNotEmpty() && espIp != setupIp)
            sendTo (espIp, setupPort, "PING");
    }

    if (espIp.isNotEmpty())
    {
        const auto seen = lastSeenMs.load();
        const auto reference = seen > 0 ? seen : searchStartMs;

        if (now - reference > 35000 && ! notFoundShown)
        {
            espOnline.store (false);
            notFoundShown = true;
            statusText = StatusTexts::notFound();
        }
    }

    const bool online = espOnline.load();

    if (online && ! wasOnline && espIp.isNotEmpty())
    {
        const auto pendOrQuery = [this] (std::atomic<bool>& setByUser, std::atomic<bool>& pending, const char* query)
        {
            if (setByUser.load())
                pending.store (true);
            else
                sendTo (espIp, setupPort, query);
        };

        pendOrQuery (brightnessSetByUser, brightnessPending, "BRIGHT?");
        pendOrQuery (modeSetByUser, modePending, "MODE?");

        // Nothing to learn in all-studios mode, and nothing to push unless the user chose it here.
        if (studio.load() != 0 || studioSetByUser.load())
            pendOrQuery (studioSetByUser, studioPending, "STUDIO?");

        // The lamp may have restarted, or never heard the state: it gets it on this tick.
        linkCameUp = true;
    }

    wasOnline = online;

    // The lamps this tick drives, asked of the voice once for the pushes, the window and the drive.
    const auto lamps = lampAddresses (now);
    pushPendingSettings (lamps);

    {
        const juce::ScopedLock sl (uiLock);
        espIpForUi = espIp;
        lampCountForUi = (int) lamps.size();
    }

    driveLamp (now, lamps);
}
