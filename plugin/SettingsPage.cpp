#include "SettingsPage.h"

#include "TolvoLook.h"

SettingsPage::SettingsPage (const TolvoAudioProcessor& p) : processor (p)
{
    // Clicks between the controls go to the window, as they did before the pages.
    setInterceptsMouseClicks (false, true);

    for (juce::Component* control : std::initializer_list<juce::Component*> {
             &backButton, &ssidEditor, &passEditor, &openNetworkButton, &studioBox, &sendButton, &resetButton })
        addAndMakeVisible (control);
}

void SettingsPage::resized()
{
    backButton.setBounds (258, 18, 84, 21);
    ssidEditor.setBounds (18, 64, 324, 28);
    passEditor.setBounds (18, 112, 324, 28);
    openNetworkButton.setBounds (242, 95, 100, 15);
    sendButton.setBounds (18, 146, 324, 26);
    studioBox.setBounds (18, 200, 150, 26);
    resetButton.setBounds (18, 240, 324, 24);
}

void SettingsPage::paint (juce::Graphics& g)
{
    using namespace TolvoLook;
    const auto label = mono (9.0f);

    g.setColour (grey3);
    drawTracked (g, "WIFI NETWORK", { 18, 50, 180, 12 }, label, labelTracking, juce::Justification::centredLeft);
    drawTracked (g, setupAddressNote, { 142, 50, 200, 12 }, label, labelTracking, juce::Justification::right);
    drawTracked (g, "PASSWORD", { 18, 98, 180, 12 }, label, labelTracking, juce::Justification::centredLeft);
    drawTracked (g, "STUDIO", { 18, 186, 180, 12 }, label, labelTracking, juce::Justification::centredLeft);

    g.setColour (hair);
    g.fillRect (18, 172, 324, 1);
    g.fillRect (18, 232, 324, 1);

    // uiLock is only ever held for a copy: painting never waits long for it.
    const auto status = processor.window.status();

    // A lamp's reply can hold any number of line breaks, and text with breaks is laid
    // out line by line whatever the line budget: keep it inside its box.
    const juce::Rectangle<int> statusArea { statusX, statusY, statusW, statusH };
    const juce::Graphics::ScopedSaveState keepClip (g);
    g.reduceClipRegion (statusArea);

    g.setColour (grey3);
    g.setFont (mono (statusFontHeight));
    g.drawFittedText (status, statusArea, juce::Justification::centredLeft, statusMaxLines, 0.9f);
}
