#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "LampProtocol.h"
#include "LampVoice.h"
#include "StatusTexts.h"

#include <atomic>
#include <cstdint>

//==============================================================================
/** The plug-in's processor: passes audio through, samples the host transport on the
    audio thread, and on its 100 ms timer talks to the lamp. Lamp states go out through
    the process's one LampVoice, which combines the wishes of every instance.

    The members are plain fields that the editor, the state calls and the tests read
    and write directly. Everything the audio thread writes is an atomic; everything
    else belongs to the message thread, or to whoever holds configLock().
*/
class TolvoAudioProcessor : public juce::AudioProcessor,
                            private juce::Timer
{
public:
    enum class LampState
    {
        Off = 0,
        Play = 1,
        Rec = 2
    };

    TolvoAudioProcessor();
    ~TolvoAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override { return "Tolvo Recording Light"; }

    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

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

    /** The Audio Unit and LV2 wrappers never report recording, only playing: there a
        running transport is taken as recording, so the room never shows PLAY while live. */
    bool playingCountsAsRecording() const noexcept
    {
        return wrapperType == wrapperType_AudioUnit || wrapperType == wrapperType_LV2;
    }

    //==============================================================================
    /** Sends a lamp state to the lamp's state port (or all five in all-studios mode) at once,
        from this instance's socket. The lamp drive does not use it: its states go through
        the shared voice. */
    void sendLampState (LampState state);

    /** Sends a text to the lamp's state port, or to all five lamp ports when the studio is 0. */
    void sendControl (const juce::String& text);

    /** Sends one datagram; skipped when the port is outside 1..65535 or the address is not
        a lamp's plain IPv4 address (nothing is ever resolved by name here). Returns the
        number of bytes written (0 when skipped or failed). */
    int sendTo (const juce::String& address, int port, const juce::String& text);

    /** Sends a configuration-port message to the setup address and, when it differs,
        to the lamp's address. Returns true when at least one datagram left. */
    bool sendToSetupAndLamp (const juce::String& text);

    /** Sends the Wi-Fi details datagram to the setup address and, when it differs, to the
        lamp's address, but there only if the lamp has spoken from that address in this
        process: the password never goes where no lamp was heard. Opens the short window in
        which the answer may come from the lamp's new address. True when a datagram left. */
    bool sendWifiDetails (const juce::String& ssid, const juce::String& password, std::int64_t nowMs);

    /** The lamps this instance drives: its lamp, and every other lamp heard announcing its
        studio (any studio in all-studios mode) within the link's timeout. */
    std::vector<juce::String> lampAddresses (std::int64_t nowMs);

    /** Copies the lamp configuration into the per-user settings file and the password
        into the credential store. */
    void saveToDisk();

    /** Reads the lamp configuration from the per-user settings file and the password
        from the credential store; missing keys leave the current values. */
    void loadFromDisk();

    /** What the 100 ms timer runs: a tick, unless a state call on another thread holds
        configLock(), in which case this tick is skipped (returns false) rather than
        blocking the message thread. */
    bool runTimerTick (std::int64_t nowMs);

    /** One timer tick at the given time of the millisecond clock: read what the lamp
        sent, look for the lamp, keep its settings in step, then drive it. */
    void tick (std::int64_t nowMs);

    /** The last step of every tick: turns the transport and the manual switch into the shown
        states, and hands the voice the lamp to drive (and, when the voice has no clock of its
        own, lets it decide at nowMs). */
    void driveLamp (std::int64_t nowMs);

    /** The lamp at `espIp` as the voice keys it. */
    LampTarget lampTarget() const;

    /** The same for another of the studio's lamps. */
    LampTarget lampTargetAt (const juce::String& address) const;

    /** The process-wide millisecond clock every stamp uses. It is 64 bits wide, so ages
        stay plain differences: there is no wrap to handle. */
    static std::int64_t nowMs() noexcept;

    /** When the last probe left, for all instances in the process. */
    static std::int64_t& lastPingMs() noexcept;

    /** Serialises the configuration between the message thread and hosts that save or
        restore state on other threads. Timers only try it and skip a tick when it is
        busy; the audio thread never takes it. */
    static juce::CriticalSection& configLock() noexcept;

    //==============================================================================
    juce::String espIp;
    int espPort = 4300;
    juce::String wifiSsid;
    juce::String wifiPass;
    juce::String setupIp { "192.168.4.1" };
    int setupPort = 4212;

    std::atomic<bool> hostPlaying { false };
    std::atomic<std::int64_t> lastBlockMs { 0 };

    // What the host's play head has shown so far (a position, recording), so the window
    // can say which signal drives the lamp. Written by the audio thread, never cleared.
    std::atomic<bool> hostGaveTransport { false };
    std::atomic<bool> hostReportedRecording { false };
    std::atomic<bool> manualOn { false };
    juce::AudioParameterBool* manualParam = nullptr;

    std::atomic<int> brightness { 100 };
    std::atomic<bool> brightnessPending { false };
    std::atomic<bool> brightnessSetByUser { false };
    std::atomic<int> lampMode { 0 };
    std::atomic<bool> modePending { false };
    std::atomic<bool> modeSetByUser { false };
    std::atomic<int> studio { 1 };
    std::atomic<bool> studioPending { false };
    std::atomic<bool> studioSetByUser { false };

    std::atomic<bool> recActive { false };
    std::atomic<bool> playActive { false };
    std::atomic<std::int64_t> lastRecMs { 0 };
    std::atomic<std::int64_t> lastSeenMs { 0 };
    std::atomic<bool> espOnline { false };

    int manualLatched = 0;
    LampState lastTransportState = LampState::Off;

    juce::String statusText { StatusTexts::setupHint() };

    // The serial of the last password-store report this instance has shown.
    std::uint64_t passwordReportSeen = 0;

    // The serial of the last settings-file notice this instance has shown.
    std::uint64_t settingsNoticeSeen = 0;

    juce::DatagramSocket sendSocket { true };
    juce::DatagramSocket listenSocket { true };

    std::int64_t searchStartMs = 0;
    bool notFoundShown = false;
    bool wasOnline = false;

    juce::CriticalSection uiLock;
    juce::String espIpForUi;
    int lampCountForUi = 0;    // lamps driven, shown when more than one

    // When the Wi-Fi details last left (0: not since the last answer): only then may their
    // answer come from an address other than the lamp's or the setup address.
    std::int64_t detailsSentMs = 0;
    static constexpr std::int64_t detailsAnswerWindowMs = 30'000;

    // Why an address read from a project or the settings file was not taken; shown once
    // the read is done.
    juce::String addressRefusal;

    // The lamp's address before it moved (announced itself elsewhere): left without OFF.
    juce::String lampMovedFrom;

    // What this instance last asked its lamp to show (also what sendLampState last sent).
    LampState lastSentState = LampState::Off;

    // The process's voice to its lamps, and this instance's place in it.
    juce::SharedResourcePointer<LampVoice> voice;
    int voiceId = 0;
    bool linkCameUp = false;

    static constexpr int announcePort = 4211;
    static constexpr int firstLampPort = 4300;
    static constexpr int lastLampPort = 4304;

private:
    void timerCallback() override;

    void readReply (std::int64_t nowMs);
    void readAnnouncement (std::int64_t nowMs);
    void identifyLamp (const juce::String& address, std::int64_t nowMs);
    bool speaksForTheLamp (const juce::String& sender, LampProtocol::Reply::Kind kind, std::int64_t nowMs) const;
    void pushPendingSettings (const std::vector<juce::String>& lamps);
    void driveLamp (std::int64_t nowMs, const std::vector<juce::String>& lamps);
    void showPasswordReport();
    void showSettingsTrouble();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TolvoAudioProcessor)
};
