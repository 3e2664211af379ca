#include "processor/PluginProcessor.h"
#include "config/AppSettings.h"
#include "credentials/PasswordKeeper.h"
#include "config/ProjectState.h"
#include "window/StatusTexts.h"

TolvoAudioProcessor::TolvoAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    manualParam = new juce::AudioParameterBool (juce::ParameterID { "manualOn", 1 }, "On", false);
    addParameter (manualParam);

    const GuardLock::Held held (configLock);
    loadFromDisk();

    // Whichever store the studio came from (all studios too), lamp states go to its port.
    config.espPort = LampProtocol::statePortOf (config.studio.load());
    link.restart (nowMs());
    drive.join (*manualParam);

    if (config.espIp.isNotEmpty())
        board.show (StatusTexts::searching());

    if (const auto notice = settings->notice(); notice.isNotEmpty())
        board.show (notice);

    {
        const GuardLock::Held shown (board.uiLock);
        board.settingsNoticeSeen = settings->noticeSerial();
        board.passwordReportSeen = PasswordKeeper::ofProcess().lastOutcome().serial;
    }

    showAddressRefusal();
    startTimer (100);
}

TolvoAudioProcessor::~TolvoAudioProcessor()
{
    // The last instance to let go of the settings closes them (see AppSettings).
    stopTimer();
}

void TolvoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const GuardLock::Held held (configLock);
    writeProjectState (config, destData);
}

void TolvoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Hosts may restore on any thread: the lock keeps this away from a tick or an editor
    // action, which would otherwise read these strings half-written.
    const GuardLock::Held held (configLock);

    readProjectState (config, data, sizeInBytes, settings->networkWasReset());

    if (config.espIp.isNotEmpty())
        saveToDisk();
    else
        loadFromDisk();

    // Whichever store the studio came from, lamp states go to its port.
    config.followStudio();
    link.restart (nowMs());
    retargetLamp();

    if (config.espIp.isNotEmpty())
        board.show (StatusTexts::searching());

    // Settings that do not persist are worth more than "Searching": it stays.
    if (const auto notice = settings->notice(); notice.isNotEmpty())
        board.show (notice);

    showAddressRefusal();
}

void TolvoAudioProcessor::timerCallback()
{
    runTimerTick (nowMs());
}

bool TolvoAudioProcessor::runTimerTick (std::int64_t now)
{
    // A host saving or restoring the project on another thread holds the lock briefly; the
    // tick is skipped rather than blocking the message thread, and the next catches up.
    if (! configLock.tryEnter())
        return false;

    const GuardLock::Adopted held (configLock);

    settings->beginTick (now);
    tick (now);
    settings->endTick (now);
    settings->settleStoredPassword();
    showPasswordReport();
    showSettingsTrouble();
    showGuardTrouble();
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

void TolvoAudioProcessor::retargetLamp()
{
    // The voice adds the lamps heard for the studio itself, at its next decision.
    std::vector<LampTarget> lamps;

    if (config.espIp.isNotEmpty())
        lamps.push_back (config.targetAt (config.espIp));

    drive.retarget (lamps, { config.studio.load(), config.targetAt ({}) });
}

void TolvoAudioProcessor::saveToDisk()
{
    settings->saveConfig (config);
}

void TolvoAudioProcessor::loadFromDisk()
{
    settings->loadConfig (config);
}

void TolvoAudioProcessor::showPasswordReport()
{
    // A store call ends long after the click that asked for it: its news reaches the
    // status line here, once.
    const auto outcome = PasswordKeeper::ofProcess().lastOutcome();
    const GuardLock::Held held (board.uiLock);

    if (outcome.serial == board.passwordReportSeen)
        return;

    board.passwordReportSeen = outcome.serial;

    if (outcome.report == PasswordKeeper::Report::writeFailed)
        board.statusText = StatusTexts::passwordNotSaved();
    else if (outcome.report == PasswordKeeper::Report::removeFailed)
        board.statusText = StatusTexts::passwordStillStored();
}

void TolvoAudioProcessor::showSettingsTrouble()
{
    // A failed write or a file set aside is news once; a restore shows it again.
    const GuardLock::Held held (board.uiLock);

    if (settings->noticeSerial() == board.settingsNoticeSeen)
        return;

    board.settingsNoticeSeen = settings->noticeSerial();

    if (const auto notice = settings->notice(); notice.isNotEmpty())
        board.statusText = notice;
}

void TolvoAudioProcessor::showGuardTrouble()
{
    // Known only once the voice first lit a lamp and tried to start its guard; news once.
    if (! voice->guardUnavailable())
        return;

    const GuardLock::Held held (board.uiLock);

    if (! std::exchange (board.guardNoticeShown, true))
        board.statusText = StatusTexts::guardUnavailable();
}

void TolvoAudioProcessor::showAddressRefusal()
{
    // An address a project or the settings file held that is no lamp's: said last, it is
    // about the read just done.
    if (config.addressRefusal.isNotEmpty())
        board.show (std::exchange (config.addressRefusal, {}));
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TolvoAudioProcessor();
}
