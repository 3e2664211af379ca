// What the window asks of the processor: its handlers call these and show what they return,
// so the window keeps no rule of its own about the lamp's settings.
#include "config/AppSettings.h"
#include "protocol/ConfigLimits.h"
#include "protocol/LampProtocol.h"
#include "protocol/LampTimings.h"
#include "credentials/PasswordKeeper.h"
#include "processor/PluginProcessor.h"
#include "window/StatusTexts.h"

void TolvoAudioProcessor::chooseBrightness (int brightness)
{
    config.brightness.choose (ConfigLimits::brightness (brightness));
}

void TolvoAudioProcessor::chooseMode (int mode)
{
    config.lampMode.choose (ConfigLimits::lampMode (mode));
}

void TolvoAudioProcessor::chooseStudio (int studio)
{
    const int chosen = ConfigLimits::studio (studio);
    const GuardLock::Held held (configLock);

    if (config.studio.choose (chosen))
    {
        config.espPort = LampProtocol::statePortOf (chosen);

        // The lamp has to identify itself again on the new studio's port.
        link.mustIdentifyAgain();
        retargetLamp();
    }
}

juce::String TolvoAudioProcessor::resetLamp()
{
    const GuardLock::Held held (configLock);

    const bool sent = link.sendToSetupAndLamp (LampProtocol::resetText());

    // The local forgetting happens whether or not the lamp heard us.
    settings->removeStoredNetwork();

    config.wifiSsid = {};
    config.wifiPass = {};
    config.espIp = config.setupIp;   // after the reset the lamp answers at its setup address

    const auto status = sent ? StatusTexts::resetDone() : StatusTexts::resetUnconfirmed();
    board.show (status);
    return status;
}

namespace
{
    juce::String detailsSent (TolvoAudioProcessor& p, const juce::String& password, LampLink::PasswordSource source,
                              const juce::String& sentText) TOLVO_REQUIRES (configLock)
    {
        p.config.wifiPass = password;
        using Outcome = LampLink::DetailsOutcome;
        const auto outcome = p.link.sendWifiDetails (p.config.wifiSsid, p.config.wifiPass, source, TolvoAudioProcessor::nowMs());
        return outcome == Outcome::sent  ? sentText
            : outcome == Outcome::failed ? StatusTexts::sendFailed()
                                         : StatusTexts::storedPasswordWithheld (p.config.setupIp);
    }
}

juce::String TolvoAudioProcessor::sendWifiDetails (const juce::String& ssid, const juce::String& typed, bool openNetwork,
                                                   std::int64_t now)
{
    const GuardLock::Held held (configLock);
    pendingSend.reset();

    config.wifiSsid = ssid.trim();

    if (typed.isNotEmpty() && ! openNetwork)
    {
        config.wifiPass = typed;
        PasswordKeeper::ofProcess().adopt (typed);   // also the retry of a write that failed
    }

    juce::String status;

    if (config.wifiSsid.isEmpty())
    {
        status = StatusTexts::ssidMissing();
    }
    else if (openNetwork)
    {
        status = detailsSent (*this, {}, LampLink::PasswordSource::typedNow, StatusTexts::openNetworkSent());
    }
    else if (typed.isNotEmpty())
    {
        status = detailsSent (*this, typed, LampLink::PasswordSource::typedNow, StatusTexts::detailsSent());
    }
    else
    {
        // An empty field sends what the store holds: asked again first, so that a reset or
        // a new password from another host is not undone by this one's memory. The send
        // completes on a tick once the answer is in; nothing waits for it here. A password
        // typed here whose write has not gone through yet wins over any answer: it goes at
        // once.
        pendingSend = PendingSend { PasswordKeeper::ofProcess().refresh(), now };

        if (PasswordKeeper::ofProcess().current().knowledge == PasswordKeeper::Knowledge::unsaved)
        {
            finishPendingSend (now, true);
            return board.status();
        }

        status = StatusTexts::passwordBeingChecked();
    }

    board.show (status);
    return status;
}

void TolvoAudioProcessor::finishPendingSend (std::int64_t now, bool anyAnswerWillDo)
{
    if (! pendingSend.has_value())
        return;

    const bool answered = anyAnswerWillDo || PasswordKeeper::ofProcess().hasRead (pendingSend->readTicket);

    if (! answered && now - pendingSend->sinceMs < LampTimings::pendingSendLimitMs)
        return;

    pendingSend.reset();

    // The password the store holds, or the one held in memory; an empty password only when
    // the store has confirmed it holds none. While that is not known (being read, locked, a
    // reset's delete refused) nothing is sent: an empty or stale password would take the
    // lamp off the network. NO PASSWORD sends an open network whatever is known.
    const auto stored = PasswordKeeper::ofProcess().current();
    using Knowledge = PasswordKeeper::Knowledge;
    using Source = LampLink::PasswordSource;

    switch (answered ? stored.knowledge : Knowledge::reading)
    {
        case Knowledge::stored:
            board.show (detailsSent (*this, stored.password, Source::kept, StatusTexts::detailsSent()));
            break;

        case Knowledge::unsaved:
            PasswordKeeper::ofProcess().adopt (stored.password);   // a failed write is tried again
            board.show (detailsSent (*this, stored.password, Source::kept, StatusTexts::detailsSent()));
            break;

        case Knowledge::none:
            board.show (detailsSent (*this, {}, Source::typedNow, StatusTexts::openNetworkSent()));
            break;

        case Knowledge::notRead:
        case Knowledge::reading:
            board.show (StatusTexts::passwordBeingRead());
            break;

        case Knowledge::unavailable:
            board.show (stored.removeFailed ? StatusTexts::passwordKeptAfterReset() : StatusTexts::passwordUnreadable());
            break;
    }
}

void TolvoAudioProcessor::cancelPendingSend()
{
    const GuardLock::Held held (configLock);
    pendingSend.reset();
}

StateWord TolvoAudioProcessor::stateWord() const
{
    if (drive.recActive.load() || drive.manualOn.load())
        return StateWord::rec;

    if (drive.playActive.load())
        return StateWord::play;

    if (link.espOnline.load())
        return StateWord::ready;

    const GuardLock::Held held (board.uiLock);
    return board.espIp.isEmpty() ? StateWord::searching : StateWord::offline;
}

juce::String TolvoAudioProcessor::statusLine() const
{
    juce::String address;
    int lampCount = 0;

    {
        const GuardLock::Held held (board.uiLock);
        address = board.espIp;
        lampCount = board.lampCount;
    }

    const bool active = drive.recActive.load() || drive.playActive.load() || drive.manualOn.load();

    if (link.espOnline.load())
        return StatusTexts::onlineLine (address, lampCount);

    if (active)
        return address.isEmpty() ? StatusTexts::noDevice() : StatusTexts::deviceOffline();

    return {};
}

juce::String TolvoAudioProcessor::lampSignal() const
{
    // Nothing is claimed before the host has run a block through this instance.
    if (transport.lastBlockMs.load() == 0)
        return {};

    if (! transport.hostGaveTransport.load())
        return StatusTexts::noHostTransport();

    if (playingCountsAsRecording())
        return StatusTexts::playCountsAsRec();

    // A host that never reports recording looks like plain playback until it does.
    return transport.hostReportedRecording.load() ? StatusTexts::recFromHost() : StatusTexts::noRecFromHostYet();
}
