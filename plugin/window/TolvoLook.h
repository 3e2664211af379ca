#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

/** The window's palette and its small-text helpers: one accent on near-black, and
    upper-case monospaced captions with letter tracking. */
namespace TolvoLook
{
    inline const juce::Colour black { 0xff000000 };
    inline const juce::Colour panel { 0xff0b0b0b };
    inline const juce::Colour hair { 0xff232323 };
    inline const juce::Colour grey { 0xffd6d6d6 };
    inline const juce::Colour grey2 { 0xff8c8c8c };
    inline const juce::Colour grey3 { 0xff4a4a4a };
    inline const juce::Colour accent { 0xffe94560 };
    inline const juce::Colour onAcc { 0xff000000 };

    /** The letter tracking of the labels and the status line, and of the title box. */
    inline constexpr float labelTracking = 0.18f;
    inline constexpr float titleTracking = 0.2f;

    /** A measured width rounded to whole pixels, as boxes around text are drawn (the default
        rounding mode sends halfway cases to even). */
    inline int nearestEven (float v) { return (int) std::lrint (v); }

    /** The framework's default monospaced typeface, plain, at the given height. */
    juce::Font mono (float height);

    /** How wide drawTracked() draws the text: the characters' own advances plus a gap
        of tracking × font height between each two neighbours. */
    float trackedWidth (const juce::String& text, const juce::Font& font, float tracking);

    /** Draws the text on one line in the current colour, one character at a time with
        the tracking gap between them. Only the horizontal flags of the justification
        count (centred wins over right); the baseline sits 0.34 font heights below the
        area's middle. Nothing is clipped or squeezed. Leaves the font set on g. */
    void drawTracked (juce::Graphics& g,
                      const juce::String& text,
                      juce::Rectangle<int> area,
                      const juce::Font& font,
                      float tracking,
                      juce::Justification justification);
}
