#include "window/TolvoLook.h"

#include <utf8.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

namespace
{
    // Walks the text's code points. A String can hold bytes that are not valid UTF-8;
    // each damaged sequence becomes one U+FFFD rather than stray Latin-1 glyphs.
    template <typename Visitor>
    void forEachCodePoint (const juce::String& text, Visitor&& visit)
    {
        const auto* bytes = text.toRawUTF8();
        std::string valid;
        utf8::replace_invalid (bytes, bytes + std::strlen (bytes), std::back_inserter (valid), 0xfffdu);

        for (auto p = valid.cbegin(); p != valid.cend();)
            visit ((juce::juce_wchar) utf8::unchecked::next (p));
    }

    // Measured alone, so no kerning or ligature ever joins two tracked characters.
    float advanceOf (juce::juce_wchar c, const juce::Font& font)
    {
        return juce::GlyphArrangement::getStringBounds (font, juce::String::charToString (c)).getWidth();
    }
}

juce::Font TolvoLook::mono (float height)
{
    return juce::Font (juce::FontOptions (juce::Font::getDefaultMonospacedFontName(), height, juce::Font::plain));
}

float TolvoLook::trackedWidth (const juce::String& text, const juce::Font& font, float tracking)
{
    if (text.isEmpty())
        return 0.0f;

    const float gap = tracking * font.getHeight();
    float sum = 0.0f;

    forEachCodePoint (text, [&] (juce::juce_wchar c)
                      {
                          sum += gap + advanceOf (c, font);
                      });

    return sum - gap;
}

void TolvoLook::drawTracked (juce::Graphics& g,
                             const juce::String& text,
                             juce::Rectangle<int> area,
                             const juce::Font& font,
                             float tracking,
                             juce::Justification justification)
{
    g.setFont (font);

    const float gap = tracking * font.getHeight();
    const float total = trackedWidth (text, font, tracking);
    const float freeSpace = (float) area.getWidth() - total;

    float x = (float) area.getX();

    if (justification.testFlags (juce::Justification::horizontallyCentred))
        x += freeSpace * 0.5f;
    else if (justification.testFlags (juce::Justification::right))
        x += freeSpace;

    const int baseline = nearestEven ((float) (area.getY() + area.getHeight() / 2) + 0.34f * font.getHeight());

    forEachCodePoint (text, [&] (juce::juce_wchar c)
                      {
                          g.drawSingleLineText (juce::String::charToString (c), nearestEven (x), baseline, juce::Justification::left);
                          x += gap + advanceOf (c, font);
                      });
}

//==============================================================================
TolvoLook::TolvoLook()
{
    setColour (juce::PopupMenu::backgroundColourId, panel);
    setColour (juce::PopupMenu::textColourId, grey);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, accent);
    setColour (juce::PopupMenu::highlightedTextColourId, onAcc);
}

//==============================================================================
// Only the toggle state counts: a press shows nothing until the state changes.
void TolvoLook::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                      bool shouldDrawButtonAsHighlighted, bool)
{
    const bool on = button.getToggleState();
    const bool armed = button.getProperties()[armedProperty];
    const auto bounds = button.getLocalBounds();

    g.setColour (on ? accent : panel);
    g.fillRect (bounds);

    g.setColour (on || armed ? accent : (shouldDrawButtonAsHighlighted ? grey3 : hair));
    g.drawRect (bounds.toFloat(), 1.0f);
}

void TolvoLook::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    if (button.getToggleState())
        g.setColour (onAcc);
    else
        g.setColour (button.getProperties()[armedProperty] ? accent : grey2);

    drawTracked (g, button.getButtonText().toUpperCase(), button.getLocalBounds(),
                 mono (10.0f), 0.18f, juce::Justification::centred);
}

//==============================================================================
void TolvoLook::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor&)
{
    g.setColour (panel);
    g.fillRect (0, 0, width, height);
}

void TolvoLook::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    g.setColour (editor.hasKeyboardFocus (true) ? accent : hair);
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);
}

//==============================================================================
void TolvoLook::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (panel);
    g.setColour (hair);
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);
}

// Ticks, arrows, shortcuts and icons are left out: the box's own label already shows
// the selected item.
void TolvoLook::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                   bool isSeparator, bool isActive, bool isHighlighted, bool, bool,
                                   const juce::String& text, const juce::String&,
                                   const juce::Drawable*, const juce::Colour*)
{
    if (isSeparator)
    {
        g.setColour (hair);
        g.fillRect (area.getX() + 6, area.getY() + area.getHeight() / 2, area.getWidth() - 12, 1);
        return;
    }

    if (isActive && isHighlighted)
    {
        g.setColour (accent);
        g.fillRect (area);
    }

    if (isActive)
        g.setColour (isHighlighted ? onAcc : grey);
    else
        g.setColour (grey3);

    const juce::Rectangle<int> textArea (area.getX() + 10, area.getY(),
                                         juce::jmax (0, area.getWidth() - 20), juce::jmax (0, area.getHeight()));

    drawTracked (g, text.toUpperCase(), textArea, mono (11.0f), 0.09f,
                 juce::Justification::centredLeft);
}

juce::Font TolvoLook::getPopupMenuFont()
{
    return mono (11.0f);
}

//==============================================================================
void TolvoLook::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                              int, int, int, int, juce::ComboBox& box)
{
    g.setColour (panel);
    g.fillRect (0, 0, width, height);

    g.setColour (isButtonDown || box.isMouseOver (true) ? accent : hair);
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);

    const float cx = (float) width - 14.0f;
    const float cy = (float) height * 0.5f - 1.0f;

    juce::Path chevron;
    chevron.startNewSubPath (cx - 3.5f, cy - 2.1f);
    chevron.lineTo (cx, cy + 2.1f);
    chevron.lineTo (cx + 3.5f, cy - 2.1f);

    g.setColour (isButtonDown ? accent : grey3);
    g.strokePath (chevron, juce::PathStrokeType (1.4f));
}

juce::Font TolvoLook::getComboBoxFont (juce::ComboBox&)
{
    return mono (11.0f);
}

void TolvoLook::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    label.setBounds (11, 0, box.getWidth() - 30, box.getHeight());
    label.setFont (mono (10.0f));
    label.setColour (juce::Label::textColourId, grey);
    label.setJustificationType (juce::Justification::centredLeft);
    label.setMinimumHorizontalScale (1.0f);

    // A label that only shows the item lets the mouse through, so the box itself is under
    // the mouse anywhere over it: its outline lights and clears on the box's own enter and exit.
    label.setInterceptsMouseClicks (label.isEditable(), label.isEditable());
}

//==============================================================================
// Every linear slider is drawn as a horizontal track filled from the left.
void TolvoLook::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                  float sliderPos, float, float,
                                  juce::Slider::SliderStyle, juce::Slider&)
{
    const float left = (float) x;
    const float cy = (float) y + (float) height * 0.5f;

    g.setColour (hair);
    g.fillRect (juce::Rectangle<float> (left, cy - 1.0f, (float) width, 2.0f));

    g.setColour (accent);
    g.fillRect (juce::Rectangle<float> (left, cy - 1.0f, sliderPos - left, 2.0f));
    g.fillRect (juce::Rectangle<float> (sliderPos - 3.0f, cy - 11.0f, 6.0f, 22.0f));
}
