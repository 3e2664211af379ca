#include "window/SettingsPage.h"

#include "protocol/ConfigLimits.h"
#include "window/TolvoLook.h"

namespace
{
    void styleTextField (juce::TextEditor& field, bool isPassword)
    {
        field.setFont (TolvoLook::mono (12.0f));

        field.setColour (juce::TextEditor::textColourId, TolvoLook::grey);
        field.setColour (juce::TextEditor::backgroundColourId, TolvoLook::panel);
        field.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
        field.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
        field.setColour (juce::TextEditor::highlightColourId, TolvoLook::accent);
        field.setColour (juce::TextEditor::highlightedTextColourId, TolvoLook::onAcc);
        field.setColour (juce::CaretComponent::caretColourId, TolvoLook::accent);

        field.setJustification (juce::Justification::centredLeft);
        field.setIndents (10, 0);
        field.setBorder (juce::BorderSize<int> (0));

        if (isPassword)
            field.setPasswordCharacter ((juce::juce_wchar) 0x2022);
    }
}

SettingsPage::SettingsPage (const TolvoAudioProcessor& p, juce::LookAndFeel& look) : processor (p)
{
    // Clicks between the controls go to the window, as they did before the pages.
    setInterceptsMouseClicks (false, true);

    for (auto* control : controls())
        control->setLookAndFeel (&look);

    styleTextField (ssidEditor, false);
    styleTextField (passEditor, true);

    // A stored password is never shown: passEditor starts empty in every new window.

    for (int n = ConfigLimits::firstStudio; n <= ConfigLimits::lastStudio; ++n)
        studioBox.addItem (StatusTexts::studioName (n), n);

    studioBox.addItem (StatusTexts::studioName (ConfigLimits::allStudios), allStudiosId);

    openNetworkButton.setClickingTogglesState (true);
    resetButton.setClickingTogglesState (false);

    for (auto* control : controls())
        addAndMakeVisible (control);
}

SettingsPage::~SettingsPage()
{
    // The controls still point at the window's look-and-feel; detach them before it goes.
    for (auto* control : controls())
        control->setLookAndFeel (nullptr);
}

std::array<juce::Component*, 7> SettingsPage::controls()
{
    return { &backButton, &ssidEditor, &passEditor, &openNetworkButton, &studioBox, &sendButton, &resetButton };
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
    const auto label = TolvoLook::mono (9.0f);

    g.setColour (TolvoLook::grey3);
    TolvoLook::drawTracked (g, StatusTexts::wifiNetworkLabel(), { 18, 50, 180, 12 }, label, TolvoLook::labelTracking, juce::Justification::centredLeft);
    TolvoLook::drawTracked (g, setupAddressNote, { 142, 50, 200, 12 }, label, TolvoLook::labelTracking, juce::Justification::right);
    TolvoLook::drawTracked (g, StatusTexts::passwordLabel(), { 18, 98, 180, 12 }, label, TolvoLook::labelTracking, juce::Justification::centredLeft);
    TolvoLook::drawTracked (g, StatusTexts::studioLabel(), { 18, 186, 180, 12 }, label, TolvoLook::labelTracking, juce::Justification::centredLeft);

    g.setColour (TolvoLook::hair);
    g.fillRect (18, 172, 324, 1);
    g.fillRect (18, 232, 324, 1);

    // uiLock is only ever held for a copy: painting never waits long for it.
    const auto status = processor.board.status();

    // A lamp's reply can hold any number of line breaks, and text with breaks is laid
    // out line by line whatever the line budget: keep it inside its box.
    const juce::Rectangle<int> statusArea { statusX, statusY, statusW, statusH };
    const juce::Graphics::ScopedSaveState keepClip (g);
    g.reduceClipRegion (statusArea);

    g.setColour (TolvoLook::grey3);
    g.setFont (TolvoLook::mono (statusFontHeight));
    g.drawFittedText (status, statusArea, juce::Justification::centredLeft, statusMaxLines, 0.9f);
}
