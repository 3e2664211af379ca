#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

/** The window's look: one accent on near-black, flat rectangles with one-pixel outlines,
    the accent for whatever is on, focused or hovered, and upper-case monospaced captions
    with letter tracking. The palette and the caption helpers are static, so the pages
    draw with them too; the look keeps no state of its own. */
class TolvoLook : public juce::LookAndFeel_V4
{
public:
    static inline const juce::Colour black { 0xff000000 };
    static inline const juce::Colour panel { 0xff0b0b0b };
    static inline const juce::Colour hair { 0xff232323 };
    static inline const juce::Colour grey { 0xffd6d6d6 };
    static inline const juce::Colour grey2 { 0xff8c8c8c };
    static inline const juce::Colour grey3 { 0xff4a4a4a };
    static inline const juce::Colour accent { 0xffe94560 };
    static inline const juce::Colour onAcc { 0xff000000 };

    /** The letter tracking of the labels and the status line, and of the title box. */
    static constexpr float labelTracking = 0.18f;
    static constexpr float titleTracking = 0.2f;

    /** A measured width rounded to whole pixels, as boxes around text are drawn (the default
        rounding mode sends halfway cases to even). */
    static int nearestEven (float v) { return (int) std::lrint (v); }

    /** The framework's default monospaced typeface, plain, at the given height. */
    static juce::Font mono (float height);

    /** How wide drawTracked() draws the text: the characters' own advances plus a gap
        of tracking × font height between each two neighbours. */
    static float trackedWidth (const juce::String& text, const juce::Font& font, float tracking);

    /** Draws the text on one line in the current colour, one character at a time with
        the tracking gap between them. Only the horizontal flags of the justification
        count (centred wins over right); the baseline sits 0.34 font heights below the
        area's middle. Nothing is clipped or squeezed. Leaves the font set on g. */
    static void drawTracked (juce::Graphics& g,
                             const juce::String& text,
                             juce::Rectangle<int> area,
                             const juce::Font& font,
                             float tracking,
                             juce::Justification justification);

    //==============================================================================
    TolvoLook();
    ~TolvoLook() override = default;

    /** A button property: while true the button waits for a confirming press, and its
        outline and caption show it in the accent. */
    static inline const juce::Identifier armedProperty { "armed" };

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&,
                         bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void fillTextEditorBackground (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline (juce::Graphics&, int width, int height, juce::TextEditor&) override;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH,
                       juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;
};
