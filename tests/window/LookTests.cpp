/*
 * Checks what TolvoLook measures and paints, mostly by drawing into small off-screen images and
 * reading the pixels back. The helpers at the top make black canvases, find where ink landed,
 * compare two pictures and decide whether an anti-aliased pixel belongs to an expected colour. The
 * first tests cover the tracked text functions; the later ones share a fixture that owns a look
 * and hand its drawing methods a widget plus explicit hover and press flags. No window is opened,
 * so widget state has to be set on the component or passed as an argument before drawing. Several
 * expectations are tied to the exact image sizes and sample points used here, so a change in
 * layout means working those out again.
 */
#include "window/TolvoLook.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace
{
    // Measures one character by itself through JUCE, which gives the width tests a reference that
    // does not go through trackedWidth.
    float advance (juce::juce_wchar c, const juce::Font& font)
    {
        return juce::GlyphArrangement::getStringBounds (font, juce::String::charToString (c)).getWidth();
    }

    // Bounding box of drawn pixels, with all four edges inclusive: ink in columns 3 to 7 has left
    // 3 and right 7, so its exclusive end is right + 1.
    struct Ink
    {
        // The box starts inside out, so the first pixel found sets all four edges through plain
        // min and max, with no special case.
        int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;

        // Columns count from 0, so a right edge still at -1 means that no pixel was recorded.
        bool any() const { return right >= 0; }
    };

    // Where anything brighter than a faint anti-aliased fringe was drawn on black.
    Ink inkOf (const juce::Image& image, juce::Rectangle<int> within = {})
    {
        // An empty rectangle, the default, stands for the whole image.
        if (within.isEmpty())
            within = image.getBounds();

        Ink ink;

        for (int y = within.getY(); y < within.getBottom(); ++y)
        {
            for (int x = within.getX(); x < within.getRight(); ++x)
            {
                if (image.getPixelAt (x, y).getPerceivedBrightness() > 0.25f)
                {
                    ink.left = juce::jmin (ink.left, x);
                    ink.right = juce::jmax (ink.right, x);
                    ink.top = juce::jmin (ink.top, y);
                    ink.bottom = juce::jmax (ink.bottom, y);
                }
            }
        }

        return ink;
    }

    // Exact comparison with no tolerance, meant for two pictures drawn by the same renderer in the
    // same run.
    bool sameImage (const juce::Image& a, const juce::Image& b)
    {
        // The loops below run over the size of the first image; without this check a small image
        // could match the corner of a larger one.
        if (a.getBounds() != b.getBounds())
            return false;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;

        return true;
    }

    // The pixel in the area that stands out most from the background.
    juce::Colour strongestInk (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
    {
        // An area with nothing drawn gives back the background itself, which isInkOf then rejects
        // because its coverage comes out as 0.
        juce::Colour best = background;
        int bestDistance = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                // Distance is the sum of the three channel differences; alpha plays no part. From
                // (10, 10, 10) to (30, 10, 15) it is 20 + 0 + 5 = 25.
                const int d = std::abs (c.getRed() - background.getRed())
                    + std::abs (c.getGreen() - background.getGreen())
                    + std::abs (c.getBlue() - background.getBlue());

                // Strictly greater, so among equally strong pixels the first in row order is kept.
                if (d > bestDistance)
                {
                    bestDistance = d;
                    best = c;
                }
            }
        }

        return best;
    }

    // True when the pixel is ink of that colour over the background, at least half covered:
    // anti-aliased text rarely covers a whole pixel.
    bool isInkOf (juce::Colour pixel, juce::Colour background, juce::Colour ink)
    {
        const int bg[] = { background.getRed(), background.getGreen(), background.getBlue() };
        const int in[] = { ink.getRed(), ink.getGreen(), ink.getBlue() };
        const int px[] = { pixel.getRed(), pixel.getGreen(), pixel.getBlue() };

        // Coverage is read from the channel where ink and background lie furthest apart, since
        // rounding to whole colour levels distorts the ratio least there.
        int widest = 0;

        for (int i = 1; i < 3; ++i)
            if (std::abs (in[i] - bg[i]) > std::abs (in[widest] - bg[widest]))
                widest = i;

        // If even the widest channel shows no difference, ink and background are the same colour:
        // coverage is undefined and the division below would be by zero.
        if (in[widest] == bg[widest])
            return false;

        // Coverage as a fraction: 0 is pure background, 1 is pure ink. With background 0, ink 200
        // and pixel 120 it is 0.6.
        const float t = (float) (px[widest] - bg[widest]) / (float) (in[widest] - bg[widest]);

        // The small margin above 1 absorbs rounding in a fully covered pixel.
        if (t < 0.5f || t > 1.01f)
            return false;

        // The channels must agree on the same coverage to within 3 levels. Over black, ink (200,
        // 100, 50) at 0.6 should read (120, 60, 30); a pixel (120, 100, 30) fails because its
        // green is 40 off.
        for (int i = 0; i < 3; ++i)
            if (std::abs ((float) px[i] - ((float) bg[i] + t * (float) (in[i] - bg[i]))) > 3.0f)
                return false;

        return true;
    }

    juce::Image blackImage (int w, int h)
    {
        // An RGB image has no alpha channel, so pixels read back as opaque colours and can be
        // compared directly with opaque palette colours.
        juce::Image image (juce::Image::RGB, w, h, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::black);
        return image;
    }

    // White text on a 200 by 40 black canvas. Ink beyond the canvas is lost, so a test of
    // overflowing text must choose an area with room on both sides.
    juce::Image renderTracked (const juce::String& text, juce::Rectangle<int> area, float fontHeight,
                               float tracking, juce::Justification justification)
    {
        auto image = blackImage (200, 40);
        juce::Graphics g (image);
        g.setColour (juce::Colours::white);
        TolvoLook::drawTracked (g, text, area, TolvoLook::mono (fontHeight), tracking, justification);
        return image;
    }
}

//==============================================================================
TEST (LookTrackedText, MonoIsThePlatformMonospacedFace)
{
    const auto font = TolvoLook::mono (9.5f);

    EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    EXPECT_FLOAT_EQ (font.getHeight(), 9.5f);
    EXPECT_FALSE (font.isBold() || font.isItalic());
}

// Rebuilds the expected width from single-character advances plus the gaps. For "WIFI" at height
// 10 and tracking 0.18 the gaps add 3 x 0.18 x 10 = 5.4 pixels.
TEST (LookTrackedText, WidthIsAdvancesPlusOneGapBetweenNeighbours)
{
    struct Case
    {
        juce::String text;
        float height, tracking;
        // One less than the number of characters, but 0 for empty text. Spaces count as
        // characters, so "STUDIO 1" has 7.
        int numGaps;
    };

    const Case cases[] = {
        { "", 10.0f, 0.18f, 0 },
        { "W", 10.0f, 0.18f, 0 },   // one character: no gap at all
        { "WIFI", 10.0f, 0.18f, 3 },
        { "STUDIO 1", 11.0f, 0.09f, 7 },
        { "SETTINGS", 9.0f, 0.2f, 7 },
        { "100%", 9.0f, 0.0f, 3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto font = TolvoLook::mono (c.height);

        float advances = 0.0f;

        for (auto ch : c.text)
            advances += advance (ch, font);

        EXPECT_NEAR (TolvoLook::trackedWidth (c.text, font, c.tracking),
                     advances + (float) c.numGaps * c.tracking * c.height, 1.0e-3f);
    }
}

// "II" contains one gap and "I" none, so subtracting two single widths leaves the gap alone,
// whatever the platform font's advance is.
TEST (LookTrackedText, GapIsTrackingTimesFontHeight)
{
    struct Case
    {
        float tracking, height, gap;
    };

    const Case cases[] = {
        { 0.18f, 10.0f, 1.8f },    // button captions and labels
        { 0.09f, 11.0f, 0.99f },   // menu items
        { 0.2f, 9.0f, 1.8f },      // title tag
    };

    for (const auto& c : cases)
    {
        const auto font = TolvoLook::mono (c.height);
        const float two = TolvoLook::trackedWidth ("II", font, c.tracking);
        const float one = TolvoLook::trackedWidth ("I", font, c.tracking);

        EXPECT_NEAR (two - 2.0f * one, c.gap, 1.0e-4f) << c.tracking << " x " << c.height;
    }
}

// The malformed literal further down is split after its hex escapes because such an escape takes
// in every hex digit that follows: unsplit, the letters B, C and D would become part of the byte
// before them.
TEST (LookTrackedText, CountsCodePointsNotBytes)
{
    const auto font = TolvoLook::mono (10.0f);

    // U+2026 is three bytes of UTF-8 but one character: no gaps inside it.
    const auto ellipsis = juce::String::charToString (0x2026);
    // Tracking 1 at height 10 makes a gap 10 pixels wide, so counting the three bytes as
    // characters would add 20 pixels and miss the tolerance by far.
    EXPECT_NEAR (TolvoLook::trackedWidth (ellipsis, font, 1.0f), advance (0x2026, font), 1.0e-4f);

    // Bytes that are not UTF-8 (a stray byte, a cut-off sequence, an overlong '/') are
    // each one replacement character, not Latin-1 letters or control codes.
    const juce::String malformed (juce::CharPointer_UTF8 ("A\xff"
                                                          "B\xc3"
                                                          "C\xc0\xaf"
                                                          "D"));
    const auto fffd = juce::String::charToString (0xfffd);
    const auto replaced = "A" + fffd + "B" + fffd + "C" + fffd + "D";
    // The counter-example: the picture that would result if the stray byte 0xff were taken for the
    // Latin-1 letter of that value.
    const auto latin1 = "A" + juce::String::charToString (0xff) + "B" + fffd + "C" + fffd + "D";
    const juce::Rectangle<int> area (10, 5, 180, 30);

    const auto drawn = renderTracked (malformed, area, 20.0f, 0.2f, juce::Justification::left);
    EXPECT_TRUE (sameImage (drawn, renderTracked (replaced, area, 20.0f, 0.2f, juce::Justification::left)));
    // Shows that the two readings really look different in this font; otherwise the match above
    // would prove nothing.
    EXPECT_FALSE (sameImage (drawn, renderTracked (latin1, area, 20.0f, 0.2f, juce::Justification::left)));
}

TEST (LookTrackedText, HorizontalPlacement)
{
    // Wider than its area: nothing is squeezed, the overflow goes where the
    // justification pushes it.
    const juce::String text ("MMMMMMMMMM");
    const juce::Rectangle<int> area (60, 5, 40, 30);
    const float total = TolvoLook::trackedWidth (text, TolvoLook::mono (10.0f), 0.18f);
    // For a text 80 wide in this area from 60 to 100 the excess is 40: left-justified it spans 60
    // to 140, right-justified 20 to 100, and centred 40 to 120.
    const float excess = total - (float) area.getWidth();
    // The placements differ by at least half the excess, so more than 10 pixels of it keeps them
    // well apart from the 1.5 pixel tolerance used below.
    ASSERT_GT (excess, 10.0f);

    struct Case
    {
        const char* name;
        juce::Justification justification;
        float expectedLeft, expectedRight;
    };

    const float x = (float) area.getX(), r = (float) area.getRight();

    const Case cases[] = {
        { "left", juce::Justification::centredLeft, x, x + total },
        { "right", juce::Justification::right, r - total, r },
        { "centred", juce::Justification::centred, x - excess * 0.5f, r + excess * 0.5f },
        { "centred top", juce::Justification::centredTop, x - excess * 0.5f, r + excess * 0.5f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto ink = inkOf (renderTracked (text, area, 10.0f, 0.18f, c.justification));
        ASSERT_TRUE (ink.any());

        // Glyph side bearings and whole-pixel pen positions: within a pixel and a half.
        EXPECT_NEAR ((float) ink.left, c.expectedLeft, 1.5f);
        // The ink's right edge is inclusive while the expected one is exclusive, hence the added
        // 1.
        EXPECT_NEAR ((float) (ink.right + 1), c.expectedRight, 1.5f);
    }

    // The centred flag wins over the right flag.
    EXPECT_TRUE (sameImage (renderTracked (text, area, 10.0f, 0.18f, juce::Justification::right | juce::Justification::horizontallyCentred),
                            renderTracked (text, area, 10.0f, 0.18f, juce::Justification::centred)));
}

// The three justifications share the left flag and differ only in the vertical one, so any
// difference between the pictures would come from vertical placement.
TEST (LookTrackedText, BaselineIgnoresVerticalFlags)
{
    const juce::Rectangle<int> area (10, 4, 150, 20);
    const auto centredLeft = renderTracked ("HELLO", area, 10.0f, 0.18f, juce::Justification::centredLeft);

    EXPECT_TRUE (sameImage (centredLeft, renderTracked ("HELLO", area, 10.0f, 0.18f, juce::Justification::topLeft)));
    EXPECT_TRUE (sameImage (centredLeft, renderTracked ("HELLO", area, 10.0f, 0.18f, juce::Justification::bottomLeft)));
}

TEST (LookTrackedText, BaselineSitsBelowTheAreasMiddle)
{
    struct Case
    {
        int y, height;
        float fontHeight;
        int baseline;
    };

    // The rows fit one rule: y plus the whole-number half of the height plus 0.34 of the font
    // height, rounded to the nearest row with halves going to the even one. Second row: 5 + 10 +
    // 3.4 = 18.4, so 18. The last two give 10 + 8.5 = 18.5 and 11 + 8.5 = 19.5, which become 18
    // and 20.
    const Case cases[] = {
        { 0, 20, 10.0f, 13 },   // 10 + 3.4
        { 5, 21, 10.0f, 18 },   // half of 21 is 10, not 10.5
        { 0, 9, 10.0f, 7 },     // 4 + 3.4
        { 0, 20, 25.0f, 18 },   // 18.5 goes to the even neighbour
        { 0, 22, 25.0f, 20 },   // and 19.5 too
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.y << "," << c.height << " @" << c.fontHeight);
        const auto ink = inkOf (renderTracked ("H", { 10, c.y, 100, c.height }, c.fontHeight, 0.18f,
                                               juce::Justification::centredLeft));
        ASSERT_TRUE (ink.any());

        // A capital H stands on the baseline: its lowest row is the one just above it.
        EXPECT_EQ (ink.bottom + 1, c.baseline);
    }
}

// drawTracked leaves its font set on the Graphics, and empty text must not skip that step: a
// caller that goes on drawing with the same Graphics would otherwise get a different font
// depending on whether the text was empty.
TEST (LookTrackedText, EmptyTextDrawsNothingButSetsTheFont)
{
    auto image = blackImage (100, 30);
    juce::Graphics g (image);
    g.setColour (juce::Colours::white);

    const auto font = TolvoLook::mono (11.0f);
    TolvoLook::drawTracked (g, {}, { 0, 0, 100, 30 }, font, 0.18f, juce::Justification::centred);

    EXPECT_FALSE (inkOf (image).any());
    EXPECT_EQ (g.getCurrentFont(), font);
}

//==============================================================================
namespace
{
    // Googletest builds a new fixture for each test, so a colour or setting changed on the look in
    // one test does not reach the next.
    struct LookTolvo : ::testing::Test
    {
        TolvoLook look;

        // Draws with the look into a black image of the given size.
        template <typename Draw>
        juce::Image draw (int w, int h, Draw&& drawWith)
        {
            // A new image and a new Graphics for each call: no ink, colour or font carries over
            // from an earlier drawing, so the look has to set what it needs itself.
            auto image = blackImage (w, h);
            juce::Graphics g (image);
            drawWith (g);
            return image;
        }
    };
}

// The toggle state is read from the button, while hover and press arrive as arguments, so the test
// can combine them freely without a mouse. When the button is on, hover no longer changes the
// outline.
TEST_F (LookTolvo, TextButtonFollowsOnlyItsToggleStateAndHover)
{
    struct Case
    {
        bool on, highlighted, down;
        juce::Colour fill, outline, caption;
    };

    const Case cases[] = {
        { false, false, false, TolvoLook::panel, TolvoLook::hair, TolvoLook::grey2 },
        { false, false, true, TolvoLook::panel, TolvoLook::hair, TolvoLook::grey2 },   // a press alone changes nothing
        { false, true, false, TolvoLook::panel, TolvoLook::grey3, TolvoLook::grey2 },
        { true, false, false, TolvoLook::accent, TolvoLook::accent, TolvoLook::onAcc },
        { true, true, true, TolvoLook::accent, TolvoLook::accent, TolvoLook::onAcc },
    };

    juce::TextButton button ("on");
    button.setBounds (0, 0, 78, 26);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "on " << c.on << " highlighted " << c.highlighted << " down " << c.down);
        button.setToggleState (c.on, juce::dontSendNotification);

        const auto image = draw (78, 26, [&] (juce::Graphics& g)
                                 {
                                     // The background goes first because its fill would cover the
                                     // caption. The expected fill is the palette's, whatever
                                     // button colour is passed in.
                                     look.drawButtonBackground (g, button, juce::Colours::white, c.highlighted, c.down);
                                     look.drawButtonText (g, button, c.highlighted, c.down);
                                 });

        // The first and the last pixel of the 78 by 26 button: checking opposite corners catches
        // an outline that is shifted or a pixel too small.
        EXPECT_EQ (image.getPixelAt (0, 0), c.outline);
        EXPECT_EQ (image.getPixelAt (77, 25), c.outline);
        EXPECT_EQ (image.getPixelAt (3, 3), c.fill);

        // The caption is drawn in the caption colour over the fill.
        const auto caption = juce::Rectangle<int> (20, 6, 38, 14);
        EXPECT_TRUE (isInkOf (strongestInk (image, caption, c.fill), c.fill, c.caption));
    }

    // Captions are upper-cased: "on" draws exactly like "ON".
    juce::TextButton upper ("ON");
    upper.setBounds (0, 0, 78, 26);
    // The last case left this button on. It must be off like the new one, or the two captions
    // would differ in colour and the comparison would fail for the wrong reason.
    button.setToggleState (false, juce::dontSendNotification);

    EXPECT_TRUE (sameImage (draw (78, 26, [&] (juce::Graphics& g)
                                  {
                                      look.drawButtonText (g, button, false, false);
                                  }),
                            draw (78, 26, [&] (juce::Graphics& g)
                                  {
                                      look.drawButtonText (g, upper, false, false);
                                  })));
}

// The item is drawn as ticked, with a submenu and with a shortcut text, so that the ink check can
// show that none of the three leaves a mark in the right-hand inset.
TEST_F (LookTolvo, PopupMenuItems)
{
    const juce::Rectangle<int> area (0, 0, 120, 22);

    struct Case
    {
        const char* name;
        bool active, highlighted;
        juce::Colour background, text;
    };

    const Case cases[] = {
        { "plain", true, false, TolvoLook::black, TolvoLook::grey },
        { "highlighted", true, true, TolvoLook::accent, TolvoLook::onAcc },
        { "inactive", false, false, TolvoLook::black, TolvoLook::grey3 },
        { "inactive highlighted", false, true, TolvoLook::black, TolvoLook::grey3 },   // never lit up
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto image = draw (120, 22, [&] (juce::Graphics& g)
                                 {
                                     look.drawPopupMenuItem (g, area, false, c.active, c.highlighted, true, true,
                                                             "studio 1", "Ctrl+1", nullptr, nullptr);
                                 });

        EXPECT_EQ (image.getPixelAt (2, 2), c.background);
        EXPECT_EQ (image.getPixelAt (118, 20), c.background);

        // Text only inside the 10-pixel insets; no tick, arrow or shortcut at the right.
        const auto ink = [&]
        {
            // Uses left and right only; top and bottom are filled with 0 and mean nothing here.
            // inkOf would not do, because it expects a black background and the highlighted item
            // is filled with the accent colour. Any pixel that differs counts, so even a faint
            // fringe must stay inside the insets.
            Ink found;

            for (int y = 0; y < 22; ++y)
                for (int x = 0; x < 120; ++x)
                    if (image.getPixelAt (x, y) != c.background)
                        found = { juce::jmin (found.left, x), juce::jmax (found.right, x), 0, 0 };

            return found;
        }();

        ASSERT_TRUE (ink.any());
        EXPECT_GE (ink.left, 10);
        // 110 is the width of 120 less the 10-pixel inset, and the right edge is inclusive, so the
        // last column allowed is 109.
        EXPECT_LT (ink.right, 110);

        const auto text = strongestInk (image, area.reduced (10, 0), c.background);
        EXPECT_TRUE (isInkOf (text, c.background, c.text));
    }

    // A separator is one hairline at the middle, 6 pixels in from both sides, and no text.
    const auto separator = draw (120, 22, [&] (juce::Graphics& g)
                                 {
                                     // The text is passed on purpose: a separator has to ignore
                                     // it, and the full pixel scan below would find any trace of
                                     // it.
                                     look.drawPopupMenuItem (g, area, true, true, true, false, false, "hidden", {}, nullptr, nullptr);
                                 });

    for (int y = 0; y < 22; ++y)
    {
        for (int x = 0; x < 120; ++x)
        {
            // Row 11 is half of the height 22; the line runs from column 6 to column 113, leaving
            // 6 pixels free at both ends.
            const bool onLine = y == 11 && x >= 6 && x < 114;
            // ASSERT rather than EXPECT: the first wrong pixel ends the test instead of reporting
            // up to 2640 of them.
            ASSERT_EQ (separator.getPixelAt (x, y), onLine ? TolvoLook::hair : TolvoLook::black) << x << "," << y;
        }
    }
}

TEST_F (LookTolvo, ComboBoxOutlineAndArrow)
{
    juce::ComboBox box;
    box.setBounds (0, 0, 116, 24);

    struct Case
    {
        bool down;
        juce::Colour outline, arrow;
    };

    const Case cases[] = {
        { false, TolvoLook::hair, TolvoLook::grey3 },
        { true, TolvoLook::accent, TolvoLook::accent },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.down);
        // The pressed state comes from the argument, not from the box, so one box serves both
        // cases.
        const auto image = draw (116, 24, [&] (juce::Graphics& g)
                                 {
                                     look.drawComboBox (g, 116, 24, c.down, 0, 0, 116, 24, box);
                                 });

        EXPECT_EQ (image.getPixelAt (0, 0), c.outline);
        EXPECT_EQ (image.getPixelAt (50, 12), TolvoLook::panel);

        // The chevron sits around (width - 14, height / 2 - 1); its lowest point is the
        // tip at the middle, the arms reach 3.5 pixels to either side.
        const juce::Rectangle<int> arrowArea (116 - 14 - 5, 12 - 1 - 4, 10, 8);
        // The sampled area covers columns 97 to 106 and rows 7 to 14 around the chevron's centre
        // at (102, 11). Its thin strokes are anti-aliased, so the strongest pixel is judged by
        // coverage instead of an exact colour.
        EXPECT_TRUE (isInkOf (strongestInk (image, arrowArea, TolvoLook::panel), TolvoLook::panel, c.arrow));

        EXPECT_EQ (image.getPixelAt (116 - 30, 12), TolvoLook::panel);   // nothing else on the right
    }
}

// The look places the label when asked, so the test calls it directly with a separate label. In a
// box 150 wide the text starts at 11 and is 120 wide, which leaves 19 pixels at the right for the
// arrow.
TEST_F (LookTolvo, ComboBoxLabelIsPlacedAndNeverSqueezed)
{
    juce::ComboBox box;
    box.setBounds (0, 0, 150, 26);
    juce::Label label;

    look.positionComboBoxText (box, label);

    EXPECT_EQ (label.getBounds(), juce::Rectangle<int> (11, 0, 120, 26));
    EXPECT_EQ (label.getFont(), TolvoLook::mono (10.0f));
    EXPECT_EQ (label.findColour (juce::Label::textColourId), TolvoLook::grey);
    EXPECT_EQ (label.getJustificationType(), juce::Justification::centredLeft);
    // A minimum scale of 1 forbids the label to compress its glyphs when a text is too long for
    // it.
    EXPECT_FLOAT_EQ (label.getMinimumHorizontalScale(), 1.0f);
}

// The style passed is LinearVertical, yet the expected picture is a horizontal bar: the look draws
// the position along x for this style too.
TEST_F (LookTolvo, LinearSliderFillsFromTheLeft)
{
    juce::Slider slider;
    const int x = 20, y = 4, w = 160, h = 22;
    const int cy = y + h / 2;   // 15: the track covers rows 14 and 15

    struct Case
    {
        float pos;
        juce::Colour nearStart;
    };

    const Case cases[] = {
        { 20.0f, TolvoLook::hair },   // at the start the value bar is empty
        { 100.0f, TolvoLook::accent },
    };

    for (const auto& [pos, nearStart] : cases)
    {
        SCOPED_TRACE (pos);
        // The position is copied under a new name because C++17 does not let a lambda capture a
        // structured binding directly.
        const auto image = draw (200, 30, [&, at = pos] (juce::Graphics& g)
                                 {
                                     look.drawLinearSlider (g, x, y, w, h, at, 0.0f, 0.0f, juce::Slider::LinearVertical, slider);
                                 });

        // Sample points are taken relative to this column. At 100 the thumb covers columns 97 to
        // 102 and rows 4 to 25, so the checks at p - 4 and p + 3 touch the first pixels outside
        // it.
        const int p = (int) pos;

        // The thumb: 6 wide, 22 high, centred on the position and the track.
        EXPECT_EQ (image.getPixelAt (p - 3, cy - 11), TolvoLook::accent);
        EXPECT_EQ (image.getPixelAt (p + 2, cy + 10), TolvoLook::accent);
        EXPECT_EQ (image.getPixelAt (p - 4, cy - 5), TolvoLook::black);
        EXPECT_EQ (image.getPixelAt (p + 3, cy - 5), TolvoLook::black);

        // Filled up to the position, hairline after it; nothing before the track starts.
        EXPECT_EQ (image.getPixelAt (x - 4, cy), TolvoLook::black);
        EXPECT_EQ (image.getPixelAt (p + 10, cy - 1), TolvoLook::hair);
        EXPECT_EQ (image.getPixelAt (x + w - 1, cy), TolvoLook::hair);
        // Column 26 lies just past the thumb when the position is 20, whose last column is 22, so
        // it shows the bare track there; at position 100 it lies inside the filled part.
        EXPECT_EQ (image.getPixelAt (x + 6, cy), nearStart);
    }
}

TEST_F (LookTolvo, TextFieldAndPopupBackgrounds)
{
    juce::TextEditor field;
    field.setBounds (0, 0, 60, 28);

    const auto fieldImage = draw (60, 28, [&] (juce::Graphics& g)
                                  {
                                      // Same order as for the buttons: the fill first, then the
                                      // outline, so that the border stays visible at the corners.
                                      look.fillTextEditorBackground (g, 60, 28, field);
                                      look.drawTextEditorOutline (g, 60, 28, field);
                                  });

    EXPECT_EQ (fieldImage.getPixelAt (0, 0), TolvoLook::hair);   // not focused
    EXPECT_EQ (fieldImage.getPixelAt (59, 27), TolvoLook::hair);
    EXPECT_EQ (fieldImage.getPixelAt (30, 14), TolvoLook::panel);

    const auto menuImage = draw (60, 40, [&] (juce::Graphics& g)
                                 {
                                     look.drawPopupMenuBackground (g, 60, 40);
                                 });

    EXPECT_EQ (menuImage.getPixelAt (0, 39), TolvoLook::hair);
    EXPECT_EQ (menuImage.getPixelAt (30, 20), TolvoLook::panel);

    // These colours are looked up by id instead of being drawn, so code that asks the look for
    // them gets the same pair that a highlighted item is painted with.
    EXPECT_EQ (look.findColour (juce::PopupMenu::highlightedBackgroundColourId), TolvoLook::accent);
    EXPECT_EQ (look.findColour (juce::PopupMenu::highlightedTextColourId), TolvoLook::onAcc);
    EXPECT_EQ (look.getPopupMenuFont(), TolvoLook::mono (11.0f));
}

// Being armed is a property stored on the button under TolvoLook::armedProperty, separate from its
// toggle state. It changes outline and caption but not the fill, and it gives way when the button
// is on.
TEST_F (LookTolvo, ArmedButtonShowsItInOutlineAndCaption)
{
    struct Case
    {
        bool on, armed, highlighted;
        juce::Colour fill, outline, caption;
    };

    const Case cases[] = {
        { false, true, false, TolvoLook::panel, TolvoLook::accent, TolvoLook::accent },
        { false, true, true, TolvoLook::panel, TolvoLook::accent, TolvoLook::accent },   // hover does not dim it
        { false, false, false, TolvoLook::panel, TolvoLook::hair, TolvoLook::grey2 },    // disarmed: plain again
        { true, true, false, TolvoLook::accent, TolvoLook::accent, TolvoLook::onAcc },   // a button that is on stays on
    };

    juce::TextButton button ("CONFIRM RESET");
    button.setBounds (0, 0, 324, 24);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "on " << c.on << " armed " << c.armed << " highlighted " << c.highlighted);
        button.setToggleState (c.on, juce::dontSendNotification);
        // Written in each round, also when false: the property stays on the button, and the third
        // case relies on it being switched off after two armed ones.
        button.getProperties().set (TolvoLook::armedProperty, c.armed);

        const auto image = draw (324, 24, [&] (juce::Graphics& g)
                                 {
                                     look.drawButtonBackground (g, button, juce::Colours::white, c.highlighted, false);
                                     look.drawButtonText (g, button, c.highlighted, false);
                                 });

        EXPECT_EQ (image.getPixelAt (0, 0), c.outline);
        EXPECT_EQ (image.getPixelAt (323, 23), c.outline);
        EXPECT_EQ (image.getPixelAt (3, 3), c.fill);
        // The sampled area is 124 wide and starts at 100, so it sits in the middle of the
        // 324-pixel button, where the centred caption is.
        EXPECT_TRUE (isInkOf (strongestInk (image, { 100, 5, 124, 14 }, c.fill), c.fill, c.caption));
    }
}

TEST_F (LookTolvo, ComboBoxIsUnderTheMouseOverItsLabelToo)
{
    // The outline follows the box's own hover (drawn with isMouseOver counting children);
    // for that the box, not its label, must be what the mouse finds over the text.
    juce::ComboBox box;
    box.addItem ("CLASSIC", 1);
    box.setSelectedId (1, juce::dontSendNotification);
    box.setLookAndFeel (&look);
    box.setBounds (0, 0, 116, 24);
    // A new component starts hidden, and getComponentAt does not find hidden ones, so the lookups
    // below would return null without this.
    box.setVisible (true);

    auto* label = dynamic_cast<juce::Label*> (box.getChildComponent (0));
    ASSERT_NE (label, nullptr);
    // A precondition for the check that follows: if the label did not cover this point, finding
    // the box there would say nothing about clicks passing through the label.
    ASSERT_TRUE (label->getBounds().contains (40, 12));

    EXPECT_EQ (box.getComponentAt (40, 12), &box);    // over the label's text
    EXPECT_EQ (box.getComponentAt (105, 12), &box);   // over the arrow
    EXPECT_EQ (box.getComponentAt (2, 2), &box);      // on the outline

    // A box whose text can be typed keeps its label clickable, or typing would be lost.
    juce::ComboBox editable;
    editable.setEditableText (true);
    editable.setLookAndFeel (&look);
    editable.setBounds (0, 0, 116, 24);
    editable.setVisible (true);
    // The same point as in the first box, but here something other than the box must be found, so
    // that a click can reach the text and start editing.
    EXPECT_NE (editable.getComponentAt (40, 12), &editable);

    // The look belongs to the fixture and the boxes merely point to it; they let go of it here,
    // while it still exists, as JUCE expects before a look is destroyed.
    box.setLookAndFeel (nullptr);
    editable.setLookAndFeel (nullptr);
}
