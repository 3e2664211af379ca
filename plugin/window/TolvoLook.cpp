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

namespace TolvoLook
{
    juce::Font mono (float height)
    {
        return juce::Font (juce::FontOptions (juce::Font::getDefaultMonospacedFontName(), height, juce::Font::plain));
    }

    float trackedWidth (const juce::String& text, const juce::Font& font, float tracking)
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

    void drawTracked (juce::Graphics& g,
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
}
