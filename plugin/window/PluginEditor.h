#pragma once

// window/: what the user sees and touches. The editor holds two pages (MainPage,
// SettingsPage) drawn with one look (TolvoLook), every text they show is in StatusTexts.h,
// and StatusBoard and StateWord are what the processor publishes for them. The window
// keeps no rule about the lamp: its handlers call the processor.

#include "window/MainPage.h"
#include "processor/PluginProcessor.h"
#include "window/SettingsPage.h"
#include "window/TolvoLook.h"

#include <optional>

//==============================================================================
/** The plug-in window: a main page (state word, status line, ON, brightness, mode) and a
    settings page (Wi-Fi details, studio, factory reset, status text). It keeps no setting
    of its own; a 100 ms timer mirrors what changed elsewhere and repaints only when
    something painted changed. Controls and repaint caches are public so tests drive them. */
class TolvoAudioProcessorEditor : public juce::AudioProcessorEditor,
                                  private juce::Timer
{
public:
    explicit TolvoAudioProcessorEditor (TolvoAudioProcessor&);
    ~TolvoAudioProcessorEditor() override;

    void paint (juce::Graphics&) TOLVO_REQUIRES (messageThread) override;
    void paintOverChildren (juce::Graphics&) TOLVO_REQUIRES (messageThread) override;
    void resized() TOLVO_REQUIRES (messageThread) override;
    void timerCallback() TOLVO_REQUIRES (messageThread) override;

    void setPage (bool showSettings) TOLVO_REQUIRES (messageThread);

    /** The large word of the main page: "REC", "PLAY", "READY", "SEARCHING" or "OFFLINE". */
    juce::String stateWord() const TOLVO_REQUIRES (messageThread);

    /** The line under the word: the lamp's address while online, "NO DEVICE" or
        "DEVICE OFFLINE" while something should light but cannot, else nothing. */
    juce::String statusLine() const TOLVO_REQUIRES (messageThread);

    /** Which signal drives the lamp in this host, as far as the play head has shown it:
        "REC FROM HOST", "PLAY COUNTS AS REC", "NO REC FROM HOST YET" or "NO HOST
        TRANSPORT"; empty before the first audio block. */
    juce::String lampSignal() const TOLVO_REQUIRES (messageThread);

    /** The studio the lamp states go to: "STUDIO 1" to "STUDIO 5" or "ALL STUDIOS". */
    juce::String studioName() const TOLVO_REQUIRES (messageThread);

    /** A press of the reset button at the given time of the millisecond clock: the first
        arms it, a later one confirms, one within LampTimings::resetConfirmDelayMs of arming is ignored. */
    void resetPressed (std::int64_t nowMs) TOLVO_REQUIRES (messageThread);

    /** Where the settings page shows the processor's status text (see SettingsPage). */
    static constexpr int statusX = SettingsPage::statusX, statusY = SettingsPage::statusY,
                         statusW = SettingsPage::statusW, statusH = SettingsPage::statusH;

    /** What the empty password field says while a password is stored; typing replaces it. */
    static juce::String storedPasswordHint();

    /** True while the password field shows storedPasswordHint(). */
    bool showsStoredPasswordHint() const TOLVO_REQUIRES (messageThread);

    /** What the empty password field says while a password is held in memory only (its
        write is pending or failed), and while an open network is chosen. */
    static juce::String unsavedPasswordHint();
    static juce::String openNetworkHint();

    /** The hint the empty password field shows now (empty: none). */
    juce::String passwordHint() const TOLVO_REQUIRES (messageThread);

    static constexpr float statusFontHeight = SettingsPage::statusFontHeight;
    static constexpr int statusMaxLines = SettingsPage::statusMaxLines;

    //==============================================================================
    TolvoAudioProcessor& processorRef;

    // Declared before the controls so that it outlives them.
    TolvoLook look;

    // The two pages, each a component with its controls; one is shown at a time.
    MainPage mainPage TOLVO_GUARDED_BY (messageThread) { processorRef, look };
    SettingsPage settingsPage TOLVO_GUARDED_BY (messageThread) { processorRef, look };

    bool showingSettings TOLVO_GUARDED_BY (messageThread) = false;

    // The pages' controls, under the names the handlers (and the tests) use.
    juce::TextButton& manualOnButton TOLVO_GUARDED_BY (messageThread) = mainPage.manualOnButton;
    juce::Slider& brightnessSlider TOLVO_GUARDED_BY (messageThread) = mainPage.brightnessSlider;
    juce::ComboBox& modeBox TOLVO_GUARDED_BY (messageThread) = mainPage.modeBox;
    juce::TextButton& settingsButton TOLVO_GUARDED_BY (messageThread) = mainPage.settingsButton;
    juce::TextButton& backButton TOLVO_GUARDED_BY (messageThread) = settingsPage.backButton;
    juce::TextEditor& ssidEditor TOLVO_GUARDED_BY (messageThread) = settingsPage.ssidEditor;
    juce::TextEditor& passEditor TOLVO_GUARDED_BY (messageThread) = settingsPage.passEditor;
    juce::TextButton& openNetworkButton TOLVO_GUARDED_BY (messageThread) = settingsPage.openNetworkButton;
    juce::ComboBox& studioBox TOLVO_GUARDED_BY (messageThread) = settingsPage.studioBox;
    juce::TextButton& sendButton TOLVO_GUARDED_BY (messageThread) = settingsPage.sendButton;
    juce::TextButton& resetButton TOLVO_GUARDED_BY (messageThread) = settingsPage.resetButton;
    juce::String& setupAddressNote TOLVO_GUARDED_BY (messageThread) = settingsPage.setupAddressNote;

    bool resetArmed TOLVO_GUARDED_BY (messageThread) = false;
    std::int64_t resetArmedMs TOLVO_GUARDED_BY (messageThread) = 0;

    // What the last repaint decision saw; only the timer writes them.
    juce::String lastWord TOLVO_GUARDED_BY (messageThread);
    juce::String lastStatus TOLVO_GUARDED_BY (messageThread);
    int lastBrightness TOLVO_GUARDED_BY (messageThread) = -1;
    juce::String lastSignal TOLVO_GUARDED_BY (messageThread);
    juce::String lastStudio TOLVO_GUARDED_BY (messageThread);

    // The password hint shown at the last repaint decision.
    juce::String lastPasswordHint TOLVO_GUARDED_BY (messageThread);

    /** How many times the editor has asked for a repaint of itself. */
    int repaintRequests TOLVO_GUARDED_BY (messageThread) = 0;

private:
    void manualSwitchClicked() TOLVO_REQUIRES (messageThread);
    void brightnessChanged() TOLVO_REQUIRES (messageThread);
    void modeChanged() TOLVO_REQUIRES (messageThread);
    void studioChanged() TOLVO_REQUIRES (messageThread);
    void sendWifiDetails() TOLVO_REQUIRES (messageThread);

public:
    /** The processor's finishPendingSend, and a repaint when it completed; the timer calls
        it on the settings page. */
    void finishPendingSend (std::int64_t nowMs, bool anyAnswerWillDo = false) TOLVO_REQUIRES (configLock, messageThread);

private:
    void setResetArmed (bool armed) TOLVO_REQUIRES (messageThread);
    void openNetworkClicked() TOLVO_REQUIRES (messageThread);
    bool sliderIsHeld() const TOLVO_REQUIRES (messageThread);
    void requestRepaint() TOLVO_REQUIRES (messageThread);
    void pollSettingsPage() TOLVO_REQUIRES (configLock, messageThread);
    void pollMainPage() TOLVO_REQUIRES (configLock, messageThread);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TolvoAudioProcessorEditor)
};
