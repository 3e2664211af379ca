#pragma once

#include "processor/PluginProcessor.h"
#include "window/StatusTexts.h"

#include <array>

/** The window's main page: the state word, the line under it, the studio, the signal that
    drives the lamp, and the ON switch, brightness and mode. It draws what the processor
    answers; the window wires its controls to the processor. */
class MainPage : public juce::Component
{
public:
    /** The controls take the window's look-and-feel, which must outlive the page. */
    MainPage (const TolvoAudioProcessor&, juce::LookAndFeel&);
    ~MainPage() override;

    void paint (juce::Graphics&) TOLVO_REQUIRES (messageThread) override;
    void resized() TOLVO_REQUIRES (messageThread) override;

    juce::TextButton manualOnButton TOLVO_GUARDED_BY (messageThread) { StatusTexts::onCaption() };
    juce::Slider brightnessSlider TOLVO_GUARDED_BY (messageThread) { juce::Slider::LinearHorizontal,
                                                                     juce::Slider::NoTextBox };
    juce::ComboBox modeBox TOLVO_GUARDED_BY (messageThread);
    juce::TextButton settingsButton TOLVO_GUARDED_BY (messageThread) { StatusTexts::settingsCaption() };

private:
    std::array<juce::Component*, 4> controls();

    void paintWord (juce::Graphics&) TOLVO_REQUIRES (messageThread);
    void paintLines (juce::Graphics&) TOLVO_REQUIRES (messageThread);
    void paintBrightness (juce::Graphics&) TOLVO_REQUIRES (messageThread);

    const TolvoAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE (MainPage)
};
