#pragma once

#include "processor/PluginProcessor.h"
#include "window/StatusTexts.h"

#include <array>

/** The window's settings page: the studio's Wi-Fi details, the studio, the factory reset
    and the processor's status text. The window wires its controls to the processor. */
class SettingsPage : public juce::Component
{
public:
    /** The controls take the window's look-and-feel, which must outlive the page. */
    SettingsPage (const TolvoAudioProcessor&, juce::LookAndFeel&);
    ~SettingsPage() override;

    /** The studio box's item of all studios, and the item of a studio number (0: all). */
    static constexpr int allStudiosId = 99;
    static int studioBoxId (int studio) { return studio == 0 ? allStudiosId : studio; }

    void paint (juce::Graphics&) TOLVO_REQUIRES (messageThread) override;
    void resized() TOLVO_REQUIRES (messageThread) override;

    /** Where the status text is drawn. It sits beside the studio box, between the two
        dividers, so the reset button never covers it. */
    static constexpr int statusX = 178, statusY = 176, statusW = 164, statusH = 54;

    /** Its size and line budget: the longest texts (the three-line not-found hint, the
        setup hint) wrap to four lines at most there. */
    static constexpr float statusFontHeight = 9.5f;
    static constexpr int statusMaxLines = 5;

    juce::TextButton backButton TOLVO_GUARDED_BY (messageThread) { StatusTexts::backCaption() };
    juce::TextEditor ssidEditor TOLVO_GUARDED_BY (messageThread);
    juce::TextEditor passEditor TOLVO_GUARDED_BY (messageThread);

    /** Sends the Wi-Fi details with no password (an open network), whatever is typed or
        stored; off again whenever the page changes. */
    juce::TextButton openNetworkButton TOLVO_GUARDED_BY (messageThread) { StatusTexts::noPasswordCaption() };
    juce::ComboBox studioBox TOLVO_GUARDED_BY (messageThread);
    juce::TextButton sendButton TOLVO_GUARDED_BY (messageThread) { StatusTexts::sendCaption() };
    juce::TextButton resetButton TOLVO_GUARDED_BY (messageThread) { StatusTexts::factoryResetCaption() };

    // "SETUP AT <address>" while the setup address is not the lamp's default; else empty.
    juce::String setupAddressNote TOLVO_GUARDED_BY (messageThread);

private:
    std::array<juce::Component*, 7> controls();

    const TolvoAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE (SettingsPage)
};
