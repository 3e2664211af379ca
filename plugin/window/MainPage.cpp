#include "window/MainPage.h"

#include "protocol/ConfigLimits.h"
#include "window/TolvoLook.h"

MainPage::MainPage (const TolvoAudioProcessor& p, juce::LookAndFeel& look) : processor (p)
{
    // Clicks between the controls go to the window, as they did before the pages.
    setInterceptsMouseClicks (false, true);

    manualOnButton.setClickingTogglesState (true);
    brightnessSlider.setRange ((double) ConfigLimits::minBrightness, (double) ConfigLimits::maxBrightness, 1.0);
    modeBox.addItem ("CLASSIC", 1);
    modeBox.addItem ("PULSE", 2);

    for (auto* control : controls())
    {
        control->setLookAndFeel (&look);
        addAndMakeVisible (control);
    }
}

MainPage::~MainPage()
{
    // The controls still point at the window's look-and-feel; detach them before it goes.
    for (auto* control : controls())
        control->setLookAndFeel (nullptr);
}

std::array<juce::Component*, 4> MainPage::controls()
{
    return { &manualOnButton, &brightnessSlider, &modeBox, &settingsButton };
}

void MainPage::resized()
{
    manualOnButton.setBounds (18, 140, 78, 26);
    brightnessSlider.setBounds (18, 192, 324, 22);
    modeBox.setBounds (226, 222, 116, 24);
    settingsButton.setBounds (258, 18, 84, 21);
}

void MainPage::paint (juce::Graphics& g)
{
    const auto label = TolvoLook::mono (9.0f);

    const auto shown = processor.stateWord();
    const juce::String word (textOf (shown));
    const float height = word.length() > 5 ? 34.0f : 46.0f;
    const juce::Font wordFont (juce::FontOptions ("Arial Black", height, juce::Font::plain));
    g.setFont (wordFont);

    const int w = TolvoLook::nearestEven (juce::GlyphArrangement::getStringBounds (wordFont, word).getWidth());
    float x = 18.0f;

    if (shown == StateWord::rec)
    {
        g.setColour (TolvoLook::accent);
        g.fillRect (18, 52, w + 22, 48);
        g.setColour (TolvoLook::onAcc);
        x = 29.0f;
    }
    else if (shown == StateWord::play)
    {
        g.setColour (TolvoLook::grey);
    }
    else if (shown == StateWord::offline || shown == StateWord::searching)
    {
        g.setColour (TolvoLook::grey3);
    }
    else
    {
        g.setColour (TolvoLook::grey2);
    }

    g.drawText (word, juce::Rectangle<float> (x, 52.0f, (float) (w + 24), 48.0f), juce::Justification::centredLeft,
                false);

    g.setColour (processor.link.espOnline.load() ? TolvoLook::grey3 : TolvoLook::accent);
    TolvoLook::drawTracked (g, processor.statusLine(), { 18, 104, 324, 14 }, label, TolvoLook::labelTracking,
                            juce::Justification::centredLeft);

    // Which studio and which signal: the two things a glance at the room must not get wrong.
    g.setColour (TolvoLook::grey3);
    TolvoLook::drawTracked (g, studioName (processor.config.studio.load()), { 18, 104, 324, 14 }, label, TolvoLook::labelTracking,
                            juce::Justification::right);
    TolvoLook::drawTracked (g, processor.lampSignal(), { 106, 140, 236, 26 }, label, TolvoLook::labelTracking, juce::Justification::right);

    g.setColour (TolvoLook::hair);
    g.fillRect (18, 126, 324, 1);

    g.setColour (TolvoLook::grey3);
    TolvoLook::drawTracked (g, "BRIGHTNESS", { 18, 178, 120, 12 }, label, TolvoLook::labelTracking, juce::Justification::centredLeft);

    g.setColour (TolvoLook::accent);
    TolvoLook::drawTracked (g, juce::String (processor.config.brightness.load()) + "%", { 282, 178, 60, 12 }, label,
                            TolvoLook::labelTracking, juce::Justification::right);

    g.setColour (TolvoLook::grey3);
    TolvoLook::drawTracked (g, "WHILE RECORDING", { 18, 228, 160, 12 }, label, TolvoLook::labelTracking, juce::Justification::centredLeft);
}
