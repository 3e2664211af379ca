#include "PluginProcessor.h"
#include "AppSettings.h"
#include "PasswordKeeper.h"
#include "PluginState.h"
#include "StatusTexts.h"

namespace
{
    // Instances alive in this process; guarded by configLock().
    int liveInstances TOLVO_GUARDED_BY (configLock()) = 0;
}

TolvoAudioProcessor::TolvoAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    manualParam = new juce::AudioParameterBool (juce::ParameterID { "manualOn", 1 }, "On", false);
    addParameter (manualParam);

    const GuardLock::Held held (configLock());
    ++liveInstances;
    loadFromDisk();

    // Whichever store the studio came from (all studios too), states go to its port.
    config.espPort = LampProtocol::statePortOf (config.studio.load());
    link.restart (nowMs());
    drive.join (*manualParam);

    if (config.espIp.isNotEmpty())
        window.show (StatusTexts::searching());

    if (const auto notice = settingsNotice(); notice.isNotEmpty())
        window.show (notice);

    {
        const GuardLock::Held shown (window.uiLock);
        window.settingsNoticeSeen = settingsNoticeSerial();
        window.passwordReportSeen = PasswordKeeper::lastOutcome().serial;
    }

    showAddressRefusal();
    startTimer (100);
}

TolvoAudioProcessor::~TolvoAudioProcessor()
{
    stopTimer();

    const GuardLock::Held held (configLock());

    if (--liveInstances == 0)
    {
        closeAppSettings();

        // Never waits for the store: a call behind a prompt finishes on its own thread.
        PasswordKeeper::finishWork();
    }
}

void TolvoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const GuardLock::Held held (configLock());
    writeProjectState (config, destData);
}

void TolvoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Hosts may restore on any thread: the lock keeps this away from a tick or an editor
    // action, which would otherwise read these strings half-written.
    const GuardLock::Held held (configLock());

    readProjectState (config, data, sizeInBytes);

    if (config.espIp.isNotEmpty())
        saveToDisk();
    else
        loadFromDisk();

    // Whichever store the studio came from, states go to its port.
    config.followStudio();
    link.restart (nowMs());

    if (config.espIp.isNotEmpty())
        window.show (StatusTexts::searching());

    // Settings that do not persist are worth more than "Searching": it stays.
    if (const auto notice = settingsNotice(); notice.isNotEmpty())
        window.show (notice);

    showAddressRefusal();
}

void TolvoAudioProcessor::timerCallback()
{
    runTimerTick (nowMs());
}

bool TolvoAudioProcessor::runTimerTick (std::int64_t now)
{
    // A host saving or restoring state on another thread holds the lock briefly; the
    // tick is skipped rather than blocking the message thread, and the next catches up.
    if (! configLock().tryEnter())
        return false;

    const GuardLock::Adopted held (configLock());

    beginSettingsTick (now);
    tick (now);
    endSettingsTick (now);
    settleStoredPassword();
    showPasswordReport();
    showSettingsTrouble();
    return true;
}

void TolvoAudioProcessor::tick (std::int64_t now)
{
    driveLamp (now, link.tick (now));
}

void TolvoAudioProcessor::driveLamp (std::int64_t now)
{
    driveLamp (now, link.lampAddresses (now));
}

void TolvoAudioProcessor::driveLamp (std::int64_t now, const std::vector<juce::String>& lampsNow)
{
    std::vector<LampTarget> lamps;

    for (auto& address : lampsNow)
        lamps.push_back (config.targetAt (address));

    drive.drive (now, lamps, link.takeCameUp(), link.takeMovedFrom(), { config.studio.load(), config.targetAt ({}) });
}

void TolvoAudioProcessor::sendLampState (LampState state)
{
    drive.lastSentState = state;
    link.sendControl (LampProtocol::stateText ((int) state));
}

void TolvoAudioProcessor::saveToDisk()
{
    saveConfig (config);
}

void TolvoAudioProcessor::loadFromDisk()
{
    loadConfig (config);
}

void TolvoAudioProcessor::showPasswordReport()
{
    // A store call ends long after the click that asked for it: its news reaches the
    // status line here, once.
    const auto outcome = PasswordKeeper::lastOutcome();
    const GuardLock::Held held (window.uiLock);

    if (outcome.serial == window.passwordReportSeen)
        return;

    window.passwordReportSeen = outcome.serial;

    if (outcome.report == PasswordKeeper::Report::writeFailed)
        window.statusText = StatusTexts::passwordNotSaved();
    else if (outcome.report == PasswordKeeper::Report::removeFailed)
        window.statusText = StatusTexts::passwordStillStored();
}

void TolvoAudioProcessor::showSettingsTrouble()
{
    // A failed write or a file set aside is news once; a restore shows it again.
    const GuardLock::Held held (window.uiLock);

    if (settingsNoticeSerial() == window.settingsNoticeSeen)
        return;

    window.settingsNoticeSeen = settingsNoticeSerial();

    if (const auto notice = settingsNotice(); notice.isNotEmpty())
        window.statusText = notice;
}

void TolvoAudioProcessor::showAddressRefusal()
{
    // An address a project or the settings file held that is no lamp's: said last, it is
    // about the read just done.
    if (config.addressRefusal.isNotEmpty())
        window.show (std::exchange (config.addressRefusal, {}));
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TolvoAudioProcessor();
}
