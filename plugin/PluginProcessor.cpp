#include "PluginProcessor.h"
#include "AppSettings.h"
#include "PasswordKeeper.h"
#include "PluginEditor.h"
#include "StatusTexts.h"

namespace
{
    // Instances alive in this process; guarded by configLock().
    int liveInstances = 0;
}

TolvoAudioProcessor::TolvoAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    manualParam = new juce::AudioParameterBool (juce::ParameterID { "manualOn", 1 }, "On", false);
    addParameter (manualParam);

    sendSocket.bindToPort (0);

    // Every instance in the host must hear the lamp's announcements, and only one socket
    // may own the port unless it is shared.
    listenSocket.setEnablePortReuse (true);
    listenSocket.bindToPort (announcePort);

    {
        const juce::ScopedLock sl (configLock());
        ++liveInstances;
        loadFromDisk();
    }

    espPort = 4299 + studio.load();
    searchStartMs = nowMs();

    voiceId = voice->add ({ &lastBlockMs, &hostPlaying, &lastRecMs, manualParam });

    if (espIp.isNotEmpty())
        statusText = StatusTexts::searching();

    if (const auto notice = settingsNotice(); notice.isNotEmpty())
        statusText = notice;

    settingsNoticeSeen = settingsNoticeSerial();
    passwordReportSeen = PasswordKeeper::lastOutcome().serial;

    if (addressRefusal.isNotEmpty())
        statusText = std::exchange (addressRefusal, {});

    startTimer (100);
}

TolvoAudioProcessor::~TolvoAudioProcessor()
{
    stopTimer();

    // The voice decides at once without this instance: the lamp goes dark only if no other
    // instance still holds it, and only if this one ever drove it.
    voice->remove (voiceId);

    const juce::ScopedLock sl (configLock());

    if (--liveInstances == 0)
    {
        closeAppSettings();

        // Never waits for the store: a call behind a prompt finishes on its own thread.
        PasswordKeeper::finishWork();
    }
}

void TolvoAudioProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    lastBlockMs.store (nowMs());

    bool playing = false;
    bool recording = false;

    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            playing = position->getIsPlaying();
            recording = position->getIsRecording();
            hostGaveTransport.store (true);
        }
    }

    hostPlaying.store (playing);

    if (recording)
        hostReportedRecording.store (true);

    if (recording || (playingCountsAsRecording() && playing))
        lastRecMs.store (nowMs());
}

juce::AudioProcessorEditor* TolvoAudioProcessor::createEditor()
{
    return new TolvoAudioProcessorEditor (*this);
}

void TolvoAudioProcessor::timerCallback()
{
    runTimerTick (nowMs());
}

bool TolvoAudioProcessor::runTimerTick (std::int64_t now)
{
    // A host saving or restoring state on another thread holds the lock briefly; the
    // tick is skipped rather than blocking the message thread, and the next catches up.
    const juce::ScopedTryLock sl (configLock());

    if (! sl.isLocked())
        return false;

    beginSettingsTick (now);
    tick (now);
    endSettingsTick (now);
    settleStoredPassword();
    showPasswordReport();
    showSettingsTrouble();
    return true;
}

void TolvoAudioProcessor::showPasswordReport()
{
    // A store call ends long after the click that asked for it: its news reaches the
    // status line here, once.
    const auto outcome = PasswordKeeper::lastOutcome();

    if (outcome.serial == passwordReportSeen)
        return;

    passwordReportSeen = outcome.serial;

    if (outcome.report == PasswordKeeper::Report::writeFailed)
        statusText = StatusTexts::passwordNotSaved();
    else if (outcome.report == PasswordKeeper::Report::removeFailed)
        statusText = StatusTexts::passwordStillStored();
}

void TolvoAudioProcessor::showSettingsTrouble()
{
    // A failed write or a file set aside is news once; a restore shows it again (below).
    if (settingsNoticeSerial() == settingsNoticeSeen)
        return;

    settingsNoticeSeen = settingsNoticeSerial();

    if (const auto notice = settingsNotice(); notice.isNotEmpty())
        statusText = notice;
}

std::int64_t TolvoAudioProcessor::nowMs() noexcept
{
    return (std::int64_t) juce::Time::getMillisecondCounterHiRes();
}

std::int64_t& TolvoAudioProcessor::lastPingMs() noexcept
{
    static std::int64_t stamp = 0;
    return stamp;
}

juce::CriticalSection& TolvoAudioProcessor::configLock() noexcept
{
    static juce::CriticalSection lock;
    return lock;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TolvoAudioProcessor();
}
