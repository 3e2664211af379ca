#pragma once

// processor/: the plug-in as the host sees it. TolvoAudioProcessor composes the parts the
// other folders define, runs their tick on its timer, saves and restores the project's
// lamp settings, and answers the window's commands (ProcessorCommands.cpp).

#include <juce_audio_processors/juce_audio_processors.h>

#include "config/AppSettings.h"
#include "config/LampConfig.h"
#include "credentials/PasswordKeeper.h"
#include "drive/LampDriver.h"
#include "link/LampLink.h"
#include "protocol/LampProtocol.h"
#include "voice/LampVoice.h"
#include "common/ProcessWide.h"
#include "window/StateWord.h"
#include "drive/TransportSample.h"
#include "window/StatusBoard.h"

#include <cstdint>
#include <optional>

//==============================================================================
/** The plug-in's processor: passes audio through, samples the host transport on the
    audio thread, and on its 100 ms timer talks to the lamp through the process's one
    LampVoice. Each part has one owner (the table is in docs/developing.md): `transport`
    the audio thread (atomics only); `config`, `link` and `drive` configLock; `board`
    its uiLock. The host, the editor and the tests reach the parts directly. */
class TolvoAudioProcessor : public juce::AudioProcessor,
                            private juce::Timer
{
public:
    using LampState = LampDriver::LampState;

    TolvoAudioProcessor();
    ~TolvoAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override { return "Tolvo Recording Light"; }

    /** What earlier blocks were told of the transport belongs to the run that ends here:
        a host that (re)activates the plug-in tells it afresh, or has no transport. */
    void prepareToPlay (double, int) override { transport.forget(); }
    void releaseResources() override { transport.forget(); }

    /** The audio thread's only work: a look at the play head. */
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        sampleTransport();
    }

    /** Switched off by the host, the plug-in still watches the take: a switch meant for the
        sound must not darken the room. The audio goes through as the framework passes it. */
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        sampleTransport();
        AudioProcessor::processBlockBypassed (buffer, midi);
    }

    using AudioProcessor::processBlock;
    using AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

    /** A block rendered faster than real time (an export, a bounce, a track freeze) is no
        take and no playback: it counts as nothing, not even as a block, so the lamp keeps
        what real-time instances say. The framework reports offline rendering for each format
        (VST3's offline mode, LV2's free-wheeling, the Audio Unit's offline render). What
        the render's positions say is not kept, and what was held before it is dropped: the
        transport stands wherever the render left it. */
    void sampleTransport() noexcept
    {
        if (isNonRealtime())
            transport.forget();
        else
            transport.sample (getPlayHead(), playingCountsAsRecording(), nowMs(), positionsTellChanges());
    }

    /** The Audio Unit and LV2 wrappers never report recording, only playing: there a
        running transport is taken as recording, so the room never shows PLAY while live. */
    bool playingCountsAsRecording() const noexcept
    {
        return wrapperType == wrapperType_AudioUnit || wrapperType == wrapperType_LV2;
    }

    /** An LV2 host may send the transport only when it changes (jalv at play, stop and
        locate; Qtractor once per beat), and the framework's wrapper has a position only in
        the block that carried one. The VST3 and Audio Unit wrappers fill one in every block
        (stopped when the host gives none), so there nothing needs holding. */
    bool positionsTellChanges() const noexcept { return wrapperType == wrapperType_LV2; }

    //==============================================================================
    // What the window asks for; each is safe on the message thread.

    /** The user chose a brightness, a mode or a studio (all studios: 0): it is theirs from
        now on, limited as every read is, and pushed to the lamp at the next tick. */
    void chooseBrightness (int brightness);
    void chooseMode (int mode);
    void chooseStudio (int studio) TOLVO_EXCLUDES (configLock);

    /** Tells the lamp to forget the studio's Wi-Fi, forgets it here too (the stored
        password included) and returns what the window shows about it. */
    juce::String resetLamp() TOLVO_EXCLUDES (configLock);

    /** Sends the studio's Wi-Fi details the window holds: the typed password (also kept for
        later), none for an open network, or with an empty field what the store holds, once
        it has answered a fresh read (finishPendingSend). Returns what the window shows. */
    juce::String sendWifiDetails (const juce::String& ssid, const juce::String& typedPassword, bool openNetwork,
                                  std::int64_t nowMs) TOLVO_EXCLUDES (configLock);

    /** Completes a send with an empty field once the store has answered (or says why it
        could not, after LampTimings::pendingSendLimitMs), or at once when what is known now
        will do. The window's timer calls it while its settings page is open. */
    void finishPendingSend (std::int64_t nowMs, bool anyAnswerWillDo = false) TOLVO_REQUIRES (configLock);

    /** A send waiting for the store belongs to the page it was pressed on. */
    void cancelPendingSend() TOLVO_EXCLUDES (configLock);

    // A send with an empty field waits for the store's fresh answer (its read's ticket).
    struct PendingSend
    {
        std::uint64_t readTicket = 0;
        std::int64_t sinceMs = 0;
    };

    std::optional<PendingSend> pendingSend TOLVO_GUARDED_BY (configLock);

    /** The large word of the window's main page. */
    StateWord stateWord() const TOLVO_EXCLUDES (board.uiLock);

    /** The line under the word: the lamp's address while online (and how many lamps, when
        more than one), "NO DEVICE" or "DEVICE OFFLINE" while something should light but
        cannot, else nothing. */
    juce::String statusLine() const TOLVO_EXCLUDES (board.uiLock);

    /** Which signal drives the lamp in this host, as far as the play head has shown it:
        "REC FROM HOST", "PLAY COUNTS AS REC", "NO REC FROM HOST YET" or "NO HOST
        TRANSPORT"; empty before the first audio block. */
    juce::String lampSignal() const;

    //==============================================================================
    /** Copies the lamp configuration into the per-user settings file; the password goes to
        the credential store when it changes, not here. */
    void saveToDisk() TOLVO_REQUIRES (configLock);

    /** Reads the lamp configuration from the per-user settings file; missing keys leave the
        current values. */
    void loadFromDisk() TOLVO_REQUIRES (configLock);

    /** What the 100 ms timer runs: a tick, unless a project save or restore on another
        thread holds configLock, in which case this tick is skipped (returns false) rather
        than blocking the message thread. */
    bool runTimerTick (std::int64_t nowMs) TOLVO_EXCLUDES (configLock);

    /** One timer tick at the given time of the millisecond clock: the link reads what the
        lamp sent, looks for the lamp and keeps its settings in step, then the drive runs. */
    void tick (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** The last step of every tick: turns the transport and the manual switch into the shown
        states and hands the voice the lamps to drive. */
    void driveLamp (std::int64_t nowMs) TOLVO_REQUIRES (configLock);

    /** The studio or the lamp's address has just changed (the window, a restore): the voice
        takes this instance's lamps for it at once, so that its next decision never pairs
        the transport of now with the studio of before. */
    void retargetLamp() TOLVO_REQUIRES (configLock);

    /** The process-wide clock (see ProcessWide.h), under the name the tests know. */
    static std::int64_t nowMs() noexcept { return ::nowMs(); }

    static constexpr int announcePort = LampProtocol::announcePort;

    //==============================================================================
    // The manual switch, a host parameter; owned by the framework once added.
    juce::AudioParameterBool* manualParam = nullptr;

    // The process's voice to its lamps, shared by every instance.
    juce::SharedResourcePointer<LampVoice> voice;

    // The instances use the process's password keeper; the last one to go stops its thread.
    juce::SharedResourcePointer<PasswordKeeper::Users> passwordUsers;

    // The process's settings file, shared by every instance; the last one closes it.
    juce::SharedResourcePointer<AppSettings> settings;

    // Written by the audio thread only; anyone reads.
    TransportSample transport;

    // Guarded by configLock (its painted numbers are atomics).
    LampConfig config;

    // What the window shows; guarded by board.uiLock.
    StatusBoard board;

    // The timer's tick and the window's handlers, under configLock.
    LampLink link { config, board, *voice, *settings };
    LampDriver drive { *voice, transport };

private:
    void timerCallback() override;
    void driveLamp (std::int64_t nowMs, const std::vector<juce::String>& lamps) TOLVO_REQUIRES (configLock);
    void showPasswordReport() TOLVO_REQUIRES (configLock);
    void showSettingsTrouble() TOLVO_REQUIRES (configLock);
    void showGuardTrouble() TOLVO_REQUIRES (configLock);
    void showAddressRefusal() TOLVO_REQUIRES (configLock);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TolvoAudioProcessor)
};
