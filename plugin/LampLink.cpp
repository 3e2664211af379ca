#include "PluginProcessor.h"
#include "ConfigLimits.h"
#include "LampProtocol.h"

int TolvoAudioProcessor::sendTo (const juce::String& address, int port, const juce::String& text)
{
    // A port beyond 65535 (a restored state may hold any number) would wrap to another port.
    if (port < 1 || port > 65535 || LampProtocol::isBlankAddress (address))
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
    espIp = address;
    lastSeenMs.store (now);
    espOnline.store (true);
    notFoundShown = false;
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
    const int n = listenSocket.read (buffer, (int) sizeof (buffer), false);

    if (n < 1)
        return;

    const auto announcement = LampProtocol::parseAnnouncement (
        LampProtocol::textFromDatagram (buffer, n, LampProtocol::maxAnnouncementBytes));

    // In all-studios mode an announcement counts only from the lamp already known, whatever
    // studio it names: it keeps that lamp connected, and no other lamp is adopted.
    const int studioNow = studio.load();

    if (! announcement)
        return;

    if (studioNow == 0 ? announcement->address != espIp : announcement->studio != studioNow)
        return;

    identifyLamp (announcement->address, now);
    saveToDisk();
    statusText = StatusTexts::foundByAnnouncement (announcement->address);
}

void TolvoAudioProcessor::pushPendingSettings()
{
    const auto pushToLampAndSetup = [this] (const juce::String& text)
    {
        sendControl (text);
        sendTo (espIp, setupPort, text);

        if (setupIp != espIp)
            sendTo (setupIp, setupPort, text);
    };

    if (brightnessPending.exchange (false))
    {
        pushToLampAndSetup ("BRIGHT:" + juce::String (brightness.load()));
        saveToDisk();
    }

    if (modePending.exchange (false))
    {
        pushToLampAndSetup ("MODE:" + juce::String (lampMode.load()));
        saveToDisk();
    }

    if (studioPending.exchange (false))
    {
        // A studio change goes to the configuration port only: the state ports are per studio.
        const auto text = "STUDIO:" + juce::String (studio.load());
        sendTo (espIp, setupPort, text);

        if (setupIp != espIp)
            sendTo (setupIp, setupPort, text);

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

    pushPendingSettings();

    {
        const juce::ScopedLock sl (uiLock);
        espIpForUi = espIp;
    }

    driveLamp (now);
}
