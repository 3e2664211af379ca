// What the window asks of the processor: its handlers call these and show what they return,
// so the window keeps no rule of its own about the lamp's settings.
#include "AppSettings.h"
#include "ConfigLimits.h"
#include "LampProtocol.h"
#include "PluginProcessor.h"
#include "StatusTexts.h"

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

    config.studio.setByUser.store (true);

    if (config.studio.exchange (chosen) != chosen)
    {
        config.espPort = LampProtocol::statePortOf (chosen);
        config.studio.pending.store (true);

        // The lamp has to identify itself again on the new studio's port.
        link.espOnline.store (false);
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
    window.show (status);
    return status;
}

StateWord TolvoAudioProcessor::stateWord() const
{
    if (drive.recActive.load() || drive.manualOn.load())
        return StateWord::rec;

    if (drive.playActive.load())
        return StateWord::play;

    if (link.espOnline.load())
        return StateWord::ready;

    const GuardLock::Held held (window.uiLock);
    return window.espIp.isEmpty() ? StateWord::searching : StateWord::offline;
}
