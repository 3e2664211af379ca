/*
 * Paints the plugin window's buttons, text editors, popup menus, combo boxes and sliders when JUCE
 * calls back into the look-and-feel. A control is drawn in separate passes (background and
 * caption, fill and outline), and each pass reads the control's state afresh, so passes that test
 * the same state have to agree on what it means. Colours and fonts come from TolvoLook, and button
 * and menu captions go through its drawTracked in upper case. The combo box outline also depends
 * on how its label is set up for the mouse.
 */
#include "window/DornquistLNF.h"

DornquistLNF::DornquistLNF()
{
    // The menu methods below take their colours straight from TolvoLook, so these ids matter only
    // to JUCE code that looks a menu colour up; change both together.
    setColour (juce::PopupMenu::backgroundColourId, TolvoLook::panel);
    setColour (juce::PopupMenu::textColourId, TolvoLook::grey);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, TolvoLook::accent);
    setColour (juce::PopupMenu::highlightedTextColourId, TolvoLook::onAcc);
}

//==============================================================================
// Only the toggle state counts: a press shows nothing until the state changes.
void DornquistLNF::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                         bool shouldDrawButtonAsHighlighted, bool)
{
    const bool on = button.getToggleState();
    // A button that never had the property set yields an empty var, which reads as false, so
    // ordinary buttons need no setup.
    const bool armed = button.getProperties()[armedProperty];
    const auto bounds = button.getLocalBounds();

    g.setColour (on ? TolvoLook::accent : TolvoLook::panel);
    g.fillRect (bounds);

    // On or armed outranks hover, so a button waiting for confirmation keeps its accent outline
    // when the mouse leaves. Unlike an on button, an armed one keeps the panel fill.
    g.setColour (on || armed ? TolvoLook::accent
                             : (shouldDrawButtonAsHighlighted ? TolvoLook::grey3 : TolvoLook::hair));
    g.drawRect (bounds.toFloat(), 1.0f);
}

void DornquistLNF::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // The toggle state is tested before armed because an on button is filled with the accent, and
    // an accent caption would vanish into it.
    if (button.getToggleState())
        g.setColour (TolvoLook::onAcc);
    else
        g.setColour (button.getProperties()[armedProperty] ? TolvoLook::accent : TolvoLook::grey2);

    TolvoLook::drawTracked (g, button.getButtonText().toUpperCase(), button.getLocalBounds(),
                            TolvoLook::mono (10.0f), 0.18f, juce::Justification::centred);
}

//==============================================================================
void DornquistLNF::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor&)
{
    g.setColour (TolvoLook::panel);
    g.fillRect (0, 0, width, height);
}

void DornquistLNF::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Passing true counts focus held by a child component of the editor as well.
    g.setColour (editor.hasKeyboardFocus (true) ? TolvoLook::accent : TolvoLook::hair);
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);
}

//==============================================================================
void DornquistLNF::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (TolvoLook::panel);
    g.setColour (TolvoLook::hair);
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);
}

// Ticks, arrows, shortcuts and icons are left out: the box's own label already shows
// the selected item.
void DornquistLNF::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                      bool isSeparator, bool isActive, bool isHighlighted, bool, bool,
                                      const juce::String& text, const juce::String&,
                                      const juce::Drawable*, const juce::Colour*)
{
    if (isSeparator)
    {
        g.setColour (TolvoLook::hair);
        // The line is inset 6 px at each side: in a row 100 wide starting at 0 it runs from 6 to
        // 94.
        g.fillRect (area.getX() + 6, area.getY() + area.getHeight() / 2, area.getWidth() - 12, 1);
        return;
    }

    // A disabled item gets no highlight, and the caption colour below follows the same test, so
    // onAcc text appears only on the accent fill.
    if (isActive && isHighlighted)
    {
        g.setColour (TolvoLook::accent);
        g.fillRect (area);
    }

    if (isActive)
        g.setColour (isHighlighted ? TolvoLook::onAcc : TolvoLook::grey);
    else
        g.setColour (TolvoLook::grey3);

    // Clamping keeps a very narrow row from giving a negative size: a width of 15 gives 0, not -5.
    const juce::Rectangle<int> textArea (area.getX() + 10, area.getY(),
                                         juce::jmax (0, area.getWidth() - 20), juce::jmax (0, area.getHeight()));

    TolvoLook::drawTracked (g, text.toUpperCase(), textArea, TolvoLook::mono (11.0f), 0.09f,
                            juce::Justification::centredLeft);
}

juce::Font DornquistLNF::getPopupMenuFont()
{
    // Row sizing is left to the base class, which measures with this font, so keep it equal to the
    // one drawPopupMenuItem uses.
    return TolvoLook::mono (11.0f);
}

//==============================================================================
void DornquistLNF::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                                 int, int, int, int, juce::ComboBox& box)
{
    g.setColour (TolvoLook::panel);
    g.fillRect (0, 0, width, height);

    g.setColour (isButtonDown || box.isMouseOver (true) ? TolvoLook::accent : TolvoLook::hair);
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);

    // The arrow hangs off the right edge and ignores the button rectangle passed in. For a 116 by
    // 24 box, cx is 102 and cy is 11, so it spans x 98.5 to 105.5.
    const float cx = (float) width - 14.0f;
    const float cy = (float) height * 0.5f - 1.0f;

    juce::Path chevron;
    chevron.startNewSubPath (cx - 3.5f, cy - 2.1f);
    chevron.lineTo (cx, cy + 2.1f);
    chevron.lineTo (cx + 3.5f, cy - 2.1f);

    g.setColour (isButtonDown ? TolvoLook::accent : TolvoLook::grey3);
    g.strokePath (chevron, juce::PathStrokeType (1.4f));
}

juce::Font DornquistLNF::getComboBoxFont (juce::ComboBox&)
{
    return TolvoLook::mono (11.0f);
}

void DornquistLNF::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The label stops short of the arrow: in a box 116 wide it runs from 11 to 97, and the arrow
    // starts at 98.5.
    label.setBounds (11, 0, box.getWidth() - 30, box.getHeight());
    label.setFont (TolvoLook::mono (10.0f));
    label.setColour (juce::Label::textColourId, TolvoLook::grey);
    label.setJustificationType (juce::Justification::centredLeft);
    // A scale of 1 forbids squeezing the glyphs, so text that is too long is cut short instead.
    label.setMinimumHorizontalScale (1.0f);

    // A label that only shows the item lets the mouse through, so the box itself is under
    // the mouse anywhere over it: its outline lights and clears on the box's own enter and exit.
    label.setInterceptsMouseClicks (label.isEditable(), label.isEditable());
}

//==============================================================================
// Every linear slider is drawn as a horizontal track filled from the left.
void DornquistLNF::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                     float sliderPos, float, float,
                                     juce::Slider::SliderStyle, juce::Slider&)
{
    const float left = (float) x;
    const float cy = (float) y + (float) height * 0.5f;

    g.setColour (TolvoLook::hair);
    g.fillRect (juce::Rectangle<float> (left, cy - 1.0f, (float) width, 2.0f));

    g.setColour (TolvoLook::accent);
    // sliderPos is a pixel position in the same coordinates as x, not a value: with x 10 and
    // sliderPos 60 the fill covers 10 to 60.
    g.fillRect (juce::Rectangle<float> (left, cy - 1.0f, sliderPos - left, 2.0f));
    // Drawn last so the thumb covers the track. Its size is fixed at 6 by 22, so it exactly fills
    // a slider area 22 high and would overrun a lower one.
    g.fillRect (juce::Rectangle<float> (sliderPos - 3.0f, cy - 11.0f, 6.0f, 22.0f));
}
