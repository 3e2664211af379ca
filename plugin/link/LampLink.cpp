/*
 * Moves lamp traffic between the socket, the voice and the supervisor: each step gives the
 * supervisor a snapshot of the settings and gets back a list of actions, which is carried out
 * before the next step begins. A tick reads first, then checks timeouts, collects awaited answers
 * and finally pushes settings, so a later step works with what an earlier one changed. An action
 * may itself ask the supervisor again and have a further list carried out within the first. The
 * shared state is the configuration, read and written under configLock.
 */
#include "link/LampLink.h"
#include "config/AppSettings.h"

LampLink::LampLink (LampConfig& c, StatusBoard& w, LampVoice& v, AppSettings& s)
    : config (c), board (w), voice (v), settings (s), listener (v.listen())
{
    // Port 0 lets the system pick a free port. Replies come back to this same socket, where
    // readReply() collects them.
    sendSocket.bindToPort (0);
}

LampLink::~LampLink()
{
    voice.stopListening (listener);
}

void LampLink::restart (std::int64_t now)
{
    supervisor.restart (now);
    // No action list is carried out here, so the flag is published by hand; otherwise it would
    // keep its old value until the next tick.
    espOnline.store (false);
}

void LampLink::mustIdentifyAgain()
{
    supervisor.mustIdentifyAgain();
    espOnline.store (false);
}

// Taken anew for every step rather than once per tick: an Identify carried out for a reply changes
// espIp, and the announcement read next must be judged against the new address.
LinkFacts LampLink::facts() const
{
    LinkFacts f;
    f.espIp = config.espIp;
    f.setupIp = config.setupIp;
    f.espPort = config.espPort;
    f.setupPort = config.setupPort;
    f.studio = config.studio.load();
    f.brightness = config.brightness.load();
    f.mode = config.lampMode.load();
    f.brightnessByUser = config.brightness.setByUser.load();
    f.modeByUser = config.lampMode.setByUser.load();
    f.studioByUser = config.studio.setByUser.load();
    return f;
}

LinkPushes LampLink::takePushes()
{
    // Brightness and mode are taken at once: the window may choose again while this tick
    // pushes, and that choice waits for the next. The studio is chosen under configLock.
    LinkPushes pushes;
    pushes.brightness = config.brightness.pending.exchange (false);
    pushes.mode = config.lampMode.pending.exchange (false);
    // Only read, not cleared: push() holds the studio back while the lamp is lit for another one,
    // and the request must survive until StudioPushed clears it.
    pushes.studio = config.studio.pending.load();
    pushes.studioWouldDarken = pushes.studio && config.espIp.isNotEmpty() && voice.wouldDarken (config.espIp, config.studio.load());
    return pushes;
}

//==============================================================================
int LampLink::sendTo (const juce::String& address, int port, const juce::String& text)
{
    // A port beyond 65535 (a restored project may hold any number) would wrap to another port.
    // Only a plain IPv4 address of one host: a name would wait on the resolver on the
    // message thread, a broadcast address would reach every host on the network.
    if (port < 1 || port > 65535 || ! LampProtocol::isLampAddress (address))
        return 0;

    // sizeInBytes() counts the terminating null, which is not sent: "abc" gives 4, so 3 bytes
    // leave. A failed write returns -1, which becomes 0.
    const auto utf8 = text.toUTF8();
    return juce::jmax (0, sendSocket.write (address, port, utf8.getAddress(), (int) utf8.sizeInBytes() - 1));
}

bool LampLink::sendEach (const LinkActions& sends)
{
    bool sent = false;

    // sendTo() stands before the || so that a first success does not skip the remaining
    // destinations.
    for (auto& action : sends)
        if (const auto* send = std::get_if<LinkAction::Send> (&action))
            sent = (sendTo (send->address, send->port, send->text) > 0) || sent;

    return sent;
}

bool LampLink::sendToSetupAndLamp (const juce::String& text)
{
    return sendEach (LinkSupervisor::toSetupAndLamp (facts(), text));
}

LampLink::DetailsOutcome LampLink::sendWifiDetails (const juce::String& ssid, const juce::String& password,
                                                    PasswordSource source, std::int64_t now)
{
    // A typed password always has the setup address as a destination, so an empty list can only
    // arise with a kept one.
    const auto sends = LinkSupervisor::wifiDetails (facts(), LampProtocol::wifiDetailsText (ssid, password),
                                                    source == PasswordSource::typedNow, voice.heardFrom (config.setupIp, now),
                                                    voice.heardFrom (config.espIp, now));
    if (sends.empty())
        return DetailsOutcome::noLampHeard;

    if (! sendEach (sends))
        return DetailsOutcome::failed;

    // Told only after a datagram has left, since from here on a CfgOk or CfgErr may be accepted
    // from an address that was not asked.
    supervisor.detailsLeft (now);
    return DetailsOutcome::sent;
}

//==============================================================================
void LampLink::readReply (std::int64_t now)
{
    // A timeout of 0 never blocks the tick. At most one datagram is read per call; others wait in
    // the socket for later ticks.
    if (sendSocket.waitUntilReady (true, 0) != 1)
        return;

    char buffer[LampProtocol::maxReplyBytes];
    juce::String sender;
    int senderPort = 0;
    const int n = sendSocket.read (buffer, (int) sizeof (buffer), false, sender, senderPort);

    if (n < 1)
        return;

    const auto reply = LampProtocol::parseReply (LampProtocol::textFromDatagram (buffer, n, LampProtocol::maxReplyBytes));
    carryOut (supervisor.heardReply (facts(), sender, reply, now), now);
}

// The freshness handed on is that of the lamp at espIp, not of the announcer: it lets the
// supervisor tell a second lamp from one that has moved.
void LampLink::readAnnouncement (std::int64_t now)
{
    // The voice has checked the sender and recorded the lamp as heard.
    if (const auto announcement = voice.nextAnnouncement (listener, now))
        carryOut (supervisor.heardAnnouncement (facts(), voice.heardFrom (config.espIp, now), *announcement, now), now);
}

std::vector<juce::String> LampLink::lampAddresses (std::int64_t now)
{
    std::vector<juce::String> addresses;

    if (config.espIp.isNotEmpty())
        addresses.push_back (config.espIp);

    // The lamp at espIp is already first in the list, even when silent. Skipping it here keeps it
    // from being driven twice: with A at espIp and A and B announcing, the result is A, B.
    for (auto& address : voice.lampsAnnouncing (config.studio.load(), now))
        if (address != config.espIp)
            addresses.push_back (address);

    return addresses;
}

std::vector<juce::String> LampLink::tick (std::int64_t now)
{
    // Both reads precede look(), so a lamp heard on this tick renews its last-seen time before the
    // timeout is judged.
    readReply (now);
    readAnnouncement (now);
    carryOut (supervisor.look (facts(), now), now);

    if (supervisor.awaitsAnswers())
        carryOut (supervisor.takeAnswers (facts(), voice.answersOf (config.espIp), now), now);

    // The lamps this tick drives, asked of the voice once for the pushes, the window and the drive.
    auto lamps = lampAddresses (now);
    // Must follow look(): when the link comes up, that step marks the user's settings pending, and
    // takePushes() then finds them on the same tick.
    carryOut (LinkSupervisor::push (facts(), takePushes(), lamps), now);

    {
        const GuardLock::Held held (board.uiLock);
        board.espIp = config.espIp;
        board.lampCount = (int) lamps.size();
    }

    return lamps;
}

//==============================================================================
void LampLink::carryOut (const LinkActions& actions, std::int64_t now)
{
    // Order matters: Identify and Adopt come before the Save that writes their result.
    for (auto& action : actions)
        std::visit ([this, now] (const auto& a) TOLVO_REQUIRES (configLock)
                    {
                        carryOut (a, now);
                    },
                    action);

    espOnline.store (supervisor.online);
}

void LampLink::carryOut (const LinkAction::Send& send, std::int64_t)
{
    sendTo (send.address, send.port, send.text);
}

void LampLink::carryOut (const LinkAction::Show& show, std::int64_t)
{
    board.show (show.text);
}

void LampLink::carryOut (const LinkAction::Save&, std::int64_t)
{
    settings.saveConfig (config);
}

void LampLink::carryOut (const LinkAction::Identify& identify, std::int64_t)
{
    config.espIp = identify.address;
}

UserSetting<int>& LampLink::settingOf (LampProtocol::Setting setting)
{
    switch (setting)
    {
        case LampProtocol::Setting::brightness: return config.brightness;
        case LampProtocol::Setting::mode: return config.lampMode;
        case LampProtocol::Setting::studio: break;
    }

    // The studio case breaks out to here, so every path returns a setting.
    return config.studio;
}

void LampLink::carryOut (const LinkAction::Adopt& adopt, std::int64_t)
{
    settingOf (adopt.setting).store (adopt.value);

    // The new studio is stored first, so followStudio() finds it in the configuration.
    if (adopt.setting == LampProtocol::Setting::studio)
        config.followStudio();
}

void LampLink::carryOut (const LinkAction::MarkPending& mark, std::int64_t)
{
    settingOf (mark.setting).pending.store (true);
}

void LampLink::carryOut (const LinkAction::StudioPushed&, std::int64_t)
{
    config.studio.pending.store (false);
}

void LampLink::carryOut (const LinkAction::TellHeard& heard, std::int64_t now)
{
    voice.heard (heard.address, HeardLamps::notAnAnnouncement, now);
}

void LampLink::carryOut (const LinkAction::TellAnswered& answered, std::int64_t)
{
    voice.answered (answered.address, answered.kind, answered.number);
}

void LampLink::carryOut (const LinkAction::TellReconfigured& reconfigured, std::int64_t now)
{
    voice.reconfigured (reconfigured.address, reconfigured.studio, now);
}

void LampLink::carryOut (const LinkAction::Ask& ask, std::int64_t now)
{
    // The voice grants each claim to one instance of the process at a time.
    const bool granted = ask.claim == LinkAction::Claim::probe ? voice.claimProbe (now) : voice.claimQueries (config.espIp, now);
    // A refusal is reported too: for queries, the supervisor then starts its wait for another
    // instance's answers. claimed() returns nothing but sends, so this nesting ends after one
    // level.
    carryOut (supervisor.claimed (facts(), ask.claim, granted, now), now);
}
