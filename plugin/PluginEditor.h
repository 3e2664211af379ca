#pragma once

#include "PluginProcessor.h"
#include "DornquistLNF.h"

#include <optional>

//==============================================================================
/** The plug-in window: a main page (state word, status line, ON, brightness, mode) and
    a settings page (Wi-Fi details, studio, factory reset, status text).

    It keeps no setting of its own. Handlers write straight into the processor, and a
    100 ms timer mirrors what changed elsewhere (the lamp, host automation, a restored
    state) and repaints only when something painted has changed. The controls and the
    repaint caches are public, like the processor's members, so tests can drive them.
*/
class TolvoAudioProcessorEditor : public juce::AudioProcessorEditor,
                                  private juce::Timer
{
public:
    explicit TolvoAudioProcessorEditor (TolvoAudioProcessor&);
    ~TolvoAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    void setPage (bool showSettings);

    /** The large word of the main page: "REC", "PLAY", "READY", "SEARCHING" or "OFFLINE". */
    juce::String stateWord() const;

    /** The line under the word: the lamp's address while online, "NO DEVICE" or
        "DEVICE OFFLINE" while something should light but cannot, else nothing. */
    juce::String statusLine() const;

    /** Which signal drives the lamp in this host, as far as the play head has shown it:
        "REC FROM HOST", "PLAY COUNTS AS REC", "NO REC FROM HOST YET" or "NO HOST
        TRANSPORT"; empty before the first audio block. */
    juce::String lampSignal() const;

    /** The studio the lamp states go to: "STUDIO 1" to "STUDIO 5" or "ALL STUDIOS". */
    juce::String studioName() const;

    /** A press of the reset button at the given time of the millisecond clock: the first
        arms it, a later one confirms, one within LampTimings::resetConfirmDelayMs of arming is ignored. */
    void resetPressed (std::int64_t nowMs);

    /** Where the settings page shows the processor's status text. It sits beside the
        studio box, between the two dividers, so the reset button never covers it. */
    static constexpr int statusX = 178, statusY = 176, statusW = 164, statusH = 54;

    /** What the empty password field says while a password is stored; typing replaces it. */
    static juce::String storedPasswordHint();

    /** True while the password field shows storedPasswordHint(). */
    bool showsStoredPasswordHint() const;

    /** What the empty password field says while a password is held in memory only (its
        write is pending or failed), and while an open network is chosen. */
    static juce::String unsavedPasswordHint();
    static juce::String openNetworkHint();

    /** The hint the empty password field shows now (empty: none). */
    juce::String passwordHint() const;

    /** Its size and line budget: the longest texts (the three-line not-found hint, the
        setup hint) wrap to four lines at most there. */
    static constexpr float statusFontHeight = 9.5f;
    static constexpr int statusMaxLines = 5;

    //==============================================================================
    TolvoAudioProcessor& processorRef;

    // Declared before the controls so that it outlives them.
    DornquistLNF lnf;

    juce::TextButton manualOnButton { "ON" };
    juce::Slider brightnessSlider { juce::Slider::LinearHorizontal, juce::Slider::NoTextBox };
    juce::ComboBox modeBox;
    juce::TextButton settingsButton { "SETTINGS" };

    bool showingSettings = false;

    juce::TextButton backButton { "BACK" };
    juce::TextEditor ssidEditor;
    juce::TextEditor passEditor;

    /** Sends the Wi-Fi details with no password (an open network), whatever is typed or
        stored; off again whenever the page changes. */
    juce::TextButton openNetworkButton { "NO PASSWORD" };
    juce::ComboBox studioBox;
    juce::TextButton sendButton { "SEND TO DEVICE" };
    juce::TextButton resetButton { "FACTORY RESET" };

    bool resetArmed = false;
    std::int64_t resetArmedMs = 0;

    // What the last repaint decision saw; only the timer writes them.
    juce::String lastWord;
    juce::String lastStatus;
    int lastBrightness = -1;
    juce::String lastSignal;
    juce::String lastStudio;

    // The password hint shown at the last repaint decision.
    juce::String lastPasswordHint;

    // "SETUP AT <address>" while the setup address is not the lamp's default; else empty.
    juce::String setupAddressNote;

    /** How many times the editor has asked for a repaint of itself. */
    int repaintRequests = 0;

private:
    void styleTextField (juce::TextEditor& field, bool isPassword);

    void manualSwitchClicked();
    void brightnessChanged();
    void modeChanged();
    void studioChanged();
    void sendWifiDetails();

public:
    /** The processor's finishPendingSend, and a repaint when it completed; the timer calls
        it on the settings page. */
    void finishPendingSend (std::int64_t nowMs, bool anyAnswerWillDo = false) TOLVO_REQUIRES (configLock);

private:
    void setResetArmed (bool armed);
    void openNetworkClicked();
    bool sliderIsHeld() const;
    void requestRepaint();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TolvoAudioProcessorEditor)
};
