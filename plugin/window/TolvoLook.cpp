#include "window/TolvoLook.h"

#include <cmath>

namespace
{
    // Walks the text's UTF-8 bytes one code point at a time. A String can hold bytes
    // that are not valid UTF-8; those become U+FFFD rather than stray Latin-1 glyphs.
    template <typename Visitor>
    void forEachCodePoint (const juce::String& text, Visitor&& visit)
    {
        const auto* p = reinterpret_cast<const juce::uint8*> (text.toRawUTF8());

        while (*p != 0)
        {
            const auto lead = *p;

            if (lead < 0x80)
            {
                visit ((juce::juce_wchar) lead);
                ++p;
                continue;
            }

            int extra = 0;
            juce::uint32 c = 0, smallest = 0;

            if ((lead & 0xe0) == 0xc0)
            {
                extra = 1;
                c = lead & 0x1fu;
                smallest = 0x80;
            }
            else if ((lead & 0xf0) == 0xe0)
            {
                extra = 2;
                c = lead & 0x0fu;
                smallest = 0x800;
            }
            else if ((lead & 0xf8) == 0xf0)
            {
                extra = 3;
                c = lead & 0x07u;
                smallest = 0x10000;
            }
            else
            {
                visit ((juce::juce_wchar) 0xfffd);
                ++p;
                continue;
            }

            int i = 1;

            // A zero terminator is not a continuation byte, so this never reads past the end.
            for (; i <= extra && (p[i] & 0xc0) == 0x80; ++i)
                c = (c << 6) | (p[i] & 0x3fu);

            p += i;

            const bool malformed = i <= extra || c < smallest || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff);
            visit ((juce::juce_wchar) (malformed ? 0xfffdu : c));
        }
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
