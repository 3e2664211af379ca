#include "window/MainPage.h"

#include "protocol/ConfigLimits.h"
#include "window/TolvoLook.h"

MainPage::MainPage (const TolvoAudioProcessor& p, juce::LookAndFeel& look) : processor (p)
{
    // Clicks between the controls go to the window, as they did before the pages.
    setInterceptsMouseClicks (false, true);

    manualOnButton.setClickingTogglesState (true);
    brightnessSlider.setRange ((double) ConfigLimits::minBrightness, (double) ConfigLimits::maxBrightness, 1.0);
    modeBox.addItem (StatusTexts::classicMode(), 1);
    modeBox.addItem (StatusTexts::pulseMode(), 2);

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
    paintWord (g);
    paintLines (g);
    paintBrightness (g);
}

namespace
{
    // The small captions of the page: one font, one tracking.
    void drawCaption (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Justification justification)
    {
        TolvoLook::drawTracked (g, text, area, TolvoLook::mono (9.0f), TolvoLook::labelTracking, justification);
    }

    juce::Colour wordColour (StateWord shown)
    {
        switch (shown)
        {
            case StateWord::rec: return TolvoLook::onAcc;
            case StateWord::play: return TolvoLook::grey;
            case StateWord::offline:
            case StateWord::searching: return TolvoLook::grey3;
            case StateWord::ready: break;
        }

        return TolvoLook::grey2;
    }
}

// The large word; REC stands in an accent box, the others on the background.
void MainPage::paintWord (juce::Graphics& g)
{
    const auto shown = processor.stateWord();
    const auto word = StatusTexts::word (shown);
    const float height = word.length() > 5 ? 34.0f : 46.0f;
    const juce::Font wordFont (juce::FontOptions ("Arial Black", height, juce::Font::plain));
    g.setFont (wordFont);

    const int w = TolvoLook::nearestEven (juce::GlyphArrangement::getStringBounds (wordFont, word).getWidth());
    float x = 18.0f;

    if (shown == StateWord::rec)
    {
        g.setColour (TolvoLook::accent);
        g.fillRect (18, 52, w + 22, 48);
        x = 29.0f;
    }

    g.setColour (wordColour (shown));
    g.drawText (word, juce::Rectangle<float> (x, 52.0f, (float) (w + 24), 48.0f), juce::Justification::centredLeft,
                false);
}

// The status line, the studio and the signal, and the rule under them.
void MainPage::paintLines (juce::Graphics& g)
{
    g.setColour (processor.link.espOnline.load() ? TolvoLook::grey3 : TolvoLook::accent);
    drawCaption (g, processor.statusLine(), { 18, 104, 324, 14 }, juce::Justification::centredLeft);

    // Which studio and which signal: the two things a glance at the room must not get wrong.
    g.setColour (TolvoLook::grey3);
    drawCaption (g, StatusTexts::studioName (processor.config.studio.load()), { 18, 104, 324, 14 }, juce::Justification::right);
    drawCaption (g, processor.lampSignal(), { 106, 140, 236, 26 }, juce::Justification::right);

    g.setColour (TolvoLook::hair);
    g.fillRect (18, 126, 324, 1);
}

// The captions of the brightness slider and the mode box, and the brightness value.
void MainPage::paintBrightness (juce::Graphics& g)
{
    g.setColour (TolvoLook::grey3);
    drawCaption (g, StatusTexts::brightnessLabel(), { 18, 178, 120, 12 }, juce::Justification::centredLeft);

    g.setColour (TolvoLook::accent);
    drawCaption (g, juce::String (processor.config.brightness.load()) + "%", { 282, 178, 60, 12 }, juce::Justification::right);

    g.setColour (TolvoLook::grey3);
    drawCaption (g, StatusTexts::whileRecordingLabel(), { 18, 228, 160, 12 }, juce::Justification::centredLeft);
}
