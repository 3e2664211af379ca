// The window's layout and painting: where every control sits, which page shows what,
// and the pixels of the state word, the status line, the title tag and the texts.

#include "support/EditorFixture.h"

#include <climits>
#include <cmath>
#include <functional>

namespace
{
    // Only red, green and blue take part in the comparison: getARGB() puts alpha in the top byte,
    // and the mask keeps the lower 24 bits.
    juce::uint32 rgb (juce::Colour c) { return c.getARGB() & 0xffffffu; }
}

// Bounds are relative to a control's direct parent, so these numbers hold only while the page that
// holds a control starts at the window's top left corner or the control sits in the window itself.
TEST_F (EditorTest, FixedWindowWithTheControlsInPlace)
{
    EXPECT_EQ (ed->getWidth(), 360);
    EXPECT_EQ (ed->getHeight(), 268);
    EXPECT_FALSE (ed->isResizable());

    struct Case
    {
        juce::Component* control;
        juce::Rectangle<int> bounds;
    };

    // x, y, width, height. The left margin is 18 and the right edge 342, so a full-width control
    // is 324 wide, and a right-aligned one ends there too: 226 + 116 = 342. Settings and back
    // share one rectangle, which works because they are never on the same page.
    const Case cases[] = {
        { &ed->manualOnButton, { 18, 140, 78, 26 } },
        { &ed->brightnessSlider, { 18, 192, 324, 22 } },
        { &ed->modeBox, { 226, 222, 116, 24 } },
        { &ed->settingsButton, { 258, 18, 84, 21 } },
        { &ed->backButton, { 258, 18, 84, 21 } },
        { &ed->ssidEditor, { 18, 64, 324, 28 } },
        { &ed->passEditor, { 18, 112, 324, 28 } },
        { &ed->openNetworkButton, { 242, 95, 100, 15 } },
        { &ed->sendButton, { 18, 146, 324, 26 } },
        { &ed->studioBox, { 18, 200, 150, 26 } },
        { &ed->resetButton, { 18, 240, 324, 24 } },
    };

    // Both pages are checked with the full table, hidden controls included, so turning the page
    // may change visibility but neither position nor look.
    for (bool settings : { false, true })
    {
        ed->setPage (settings);

        for (const auto& c : cases)
        {
            EXPECT_EQ (c.control->getBounds(), c.bounds) << c.control->getName();
            // The addresses are compared: each control must use the editor's own look object, and
            // another instance of the same class would fail.
            EXPECT_EQ (&c.control->getLookAndFeel(), &ed->look);
        }
    }

    // 0x2022 is the bullet that stands in for each typed character; 0 means the field shows its
    // text as it is.
    EXPECT_EQ (ed->passEditor.getPasswordCharacter(), (juce::juce_wchar) 0x2022);
    EXPECT_EQ (ed->ssidEditor.getPasswordCharacter(), 0);
}

TEST_F (EditorTest, EachPageShowsOnlyItsControls)
{
    // A control added to the window belongs in one of these two lists, or this test will not
    // notice it on the wrong page.
    const std::vector<juce::Component*> mainPage { &ed->manualOnButton, &ed->brightnessSlider, &ed->modeBox,
                                                   &ed->settingsButton };
    const std::vector<juce::Component*> settingsPage { &ed->backButton, &ed->ssidEditor, &ed->passEditor,
                                                       &ed->openNetworkButton, &ed->sendButton, &ed->resetButton, &ed->studioBox };

    // Shown inside the window: the control and the page that holds it are both visible.
    auto shown = [&] (juce::Component* c)
    {
        // isVisible() tells only a component's own flag, so the walk climbs through the parents
        // and stops at the first hidden one. isShowing() would not do here, as it also asks for a
        // window on the desktop.
        for (; c != nullptr && c != ed.get(); c = c->getParentComponent())
            if (! c->isVisible())
                return false;

        // Reaching the editor means nothing on the way was hidden. A control that was never added
        // to this window runs out of parents, ends at null and counts as not shown.
        return c == ed.get();
    };

    auto expectPage = [&] (bool settings)
    {
        // The flag and the real visibility are checked together, since either could change without
        // the other.
        EXPECT_EQ (ed->showingSettings, settings);

        for (auto* c : mainPage)
            EXPECT_EQ (shown (c), ! settings) << c->getName();

        for (auto* c : settingsPage)
            EXPECT_EQ (shown (c), settings) << c->getName();
    };

    expectPage (false);   // a new window opens on the main page

    click (ed->settingsButton);
    expectPage (true);

    click (ed->backButton);
    expectPage (false);
}

TEST_F (EditorTest, RecBoxOnlyWhileRecording)
{
    p.drive.recActive = true;
    const auto recording = render();

    // The width of the word depends on the font the machine really supplies, so it is measured
    // here with the same name and size instead of being written down as a number.
    const juce::Font wordFont (juce::FontOptions ("Arial Black", 46.0f, juce::Font::plain));
    const int w = juce::roundToInt (juce::GlyphArrangement::getStringBounds (wordFont, "REC").getWidth());
    // One past the last column of the box: left margin, the word, and 22 pixels of padding in all.
    // A word 100 wide would give 140, with 139 the last accent column.
    const int boxRight = 18 + w + 22;

    // Pairs of pixels just inside and just outside pin the edges: column boxRight - 1 is accent
    // and boxRight black, row 99 is accent and row 100 black.
    EXPECT_EQ (recording.getPixelAt (18, 53), TolvoLook::accent);
    EXPECT_EQ (recording.getPixelAt (boxRight - 1, 99), TolvoLook::accent);
    EXPECT_EQ (recording.getPixelAt (boxRight, 75), TolvoLook::black);
    EXPECT_EQ (recording.getPixelAt (18, 51), TolvoLook::black);
    EXPECT_EQ (recording.getPixelAt (18, 100), TolvoLook::black);

    // The word is dark on the box, starting about 11 pixels in.
    bool wordInk = false;

    // One row through the middle of the letters is enough: a box without its word would be bright
    // from end to end.
    for (int x = 18; x < boxRight; ++x)
        wordInk = wordInk || recording.getPixelAt (x, 76).getBrightness() < 0.5f;

    EXPECT_TRUE (wordInk);

    for (bool online : { true, false })
    {
        p.drive.recActive = false;
        p.link.espOnline = online;
        const auto idle = render();

        // The rows the box would cover, over the full window width. ASSERT ends the test at the
        // first wrong pixel, so a box left standing gives one message and not thousands.
        for (int y = 52; y < 100; ++y)
            for (int x = 0; x < 360; ++x)
                ASSERT_FALSE (isAccentish (idle.getPixelAt (x, y))) << x << "," << y;
    }
}

TEST_F (EditorTest, StateWordColoursAndSizes)
{
    struct Case
    {
        // Brings about the state for one word. It runs after both flags below are cleared, so it
        // sets only what differs from an idle, offline lamp.
        std::function<void()> set;
        const char* word;
        juce::Colour ink;
        bool large;   // 46 pixels; the long words get 34
    };

    const Case cases[] = {
        { [&]
          {
              p.drive.playActive = true;
          },
          "PLAY", TolvoLook::grey, true },
        { [&]
          {
              p.link.espOnline = true;
          },
          "READY", TolvoLook::grey2, true },
        { [&]
          {
              // Without an address the lamp is being searched for; with one that does not answer,
              // as in the next case, it is offline.
              setLampAddressForUi ({});
          },
          "SEARCHING", TolvoLook::grey3, false },
        { [&]
          {
              setLampAddressForUi ("127.0.0.77");
          },
          "OFFLINE", TolvoLook::grey3, false },
    };

    // Each starts at the far extreme, so the first measured word replaces it. Comparing the
    // smallest large word with the largest small one covers every pairing at once.
    int smallestLarge = INT_MAX, largestSmall = 0;

    for (const auto& c : cases)
    {
        // Clears what the case before has set; otherwise its flag would still be on when the next
        // word is chosen.
        p.drive.playActive = false;
        p.link.espOnline = false;
        c.set();
        // Checked before the pixels, because a wrong word would make the colour and height below
        // meaningless.
        ASSERT_EQ (ed->stateWord(), c.word);

        // The brightest pixel of the word band is the word's colour (the big glyphs
        // cover whole pixels).
        const auto image = render();
        // Antialiased edges are blends of ink and black, so they are darker than the ink and
        // cannot win.
        juce::Colour brightest = TolvoLook::black;
        int top = INT_MAX, bottom = -1;

        for (int y = 52; y < 100; ++y)
        {
            for (int x = 18; x < 342; ++x)
            {
                const auto px = image.getPixelAt (x, y);

                if (px.getBrightness() > brightest.getBrightness())
                    brightest = px;

                // Any pixel that is not background counts as ink, even a faint edge, so top and
                // bottom span the full height of the letters.
                if (px != TolvoLook::black)
                {
                    top = juce::jmin (top, y);
                    bottom = juce::jmax (bottom, y);
                }
            }
        }

        // A band left empty keeps brightest at black, which matches none of the inks.
        EXPECT_EQ (rgb (brightest), rgb (c.ink)) << c.word;

        // All four words are capitals only, so their ink height is the cap height.
        const int inkHeight = bottom - top + 1;
        (c.large ? smallestLarge : largestSmall) = c.large ? juce::jmin (smallestLarge, inkHeight)
                                                           : juce::jmax (largestSmall, inkHeight);
    }

    // 46 against 34 pixels: the caps differ by about a quarter.
    EXPECT_GT (smallestLarge, largestSmall + 5);
}

TEST_F (EditorTest, StatusLineIsAccentExactlyWhileTheLampIsNotOnline)
{
    struct Case
    {
        bool online, recording;
        const char* address;
        bool drawn, accent;
    };

    // While recording, the big word is REC, so the row below has to tell that the lamp is missing.
    // In the last case nothing is drawn there: the big word already says OFFLINE, as the test of
    // the state words shows.
    const Case cases[] = {
        { true, false, "127.0.0.42", true, false },
        { false, true, "", true, true },             // NO DEVICE
        { false, true, "127.0.0.42", true, true },   // DEVICE OFFLINE
        { false, false, "127.0.0.42", false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.online << c.recording << c.address);
        p.link.espOnline = c.online;
        p.drive.recActive = c.recording;
        setLampAddressForUi (c.address);

        const auto image = render();
        bool anyInk = false, anyAccent = false;

        // The studio name holds the right end of the row.
        const int studioLeft = 342 - (int) std::ceil (TolvoLook::trackedWidth (ed->studioName(), TolvoLook::mono (9.0f), 0.18f)) - 1;

        for (int y = 104; y < 118; ++y)
        {
            for (int x = 18; x < studioLeft; ++x)
            {
                const auto px = image.getPixelAt (x, y);
                anyInk = anyInk || px != TolvoLook::black;
                anyAccent = anyAccent || isAccentish (px);
            }
        }

        EXPECT_EQ (anyInk, c.drawn);
        EXPECT_EQ (anyAccent, c.accent);
    }
}

TEST_F (EditorTest, BrightnessPercentEndsAtTheRightEdge)
{
    // One, two and three digits: the text must grow to the left while its right end stays put.
    for (int b : { 5, 42, 100 })
    {
        SCOPED_TRACE (b);
        p.config.brightness = b;
        const auto image = render();

        int rightmost = -1, leftmost = 360;

        // These rows end just above the slider, which begins at 192, so its own painting is not
        // measured.
        for (int y = 178; y <= 190; ++y)
        {
            for (int x = 200; x < 360; ++x)
            {
                if (isAccentish (image.getPixelAt (x, y)))
                {
                    rightmost = juce::jmax (rightmost, x);
                    leftmost = juce::jmin (leftmost, x);
                }
            }
        }

        // 341 is the last column inside the right margin. The few columns allowed before it leave
        // room for space around the last glyph. If no accent pixel was found, rightmost is still
        // -1 and the second check fails.
        EXPECT_LE (rightmost, 341);
        EXPECT_GE (rightmost, 338);

        // "5%" is two characters wide, "100%" four.
        const float expectedWidth = TolvoLook::trackedWidth (juce::String (b) + "%", TolvoLook::mono (9.0f), 0.18f);
        // Both ends are inclusive, hence the + 1. The tolerance is there because ink is compared
        // with a width computed from glyph spacing.
        EXPECT_NEAR ((float) (rightmost + 1 - leftmost), expectedWidth, 2.0f);
    }
}

TEST_F (EditorTest, TitleTagGrowsWithTheTitle)
{
    // Finds the first column after the tag by walking right along row 20. That row has to lie
    // above the title's letters, or the walk would stop at the first one.
    auto tagRight = [&]
    {
        const auto image = render();
        int x = 18;

        while (image.getPixelAt (x, 20) == TolvoLook::accent)
            ++x;

        EXPECT_EQ (image.getPixelAt (18, 38), TolvoLook::accent);   // 21 high
        EXPECT_EQ (image.getPixelAt (18, 39), TolvoLook::black);
        return x;
    };

    const int mainRight = tagRight();
    ed->setPage (true);
    const int settingsRight = tagRight();

    const auto font = TolvoLook::mono (9.0f);
    // The tag is the title's width plus 22, with a tracking of 0.2 where the small labels use
    // 0.18. Both titles are computed alike, so a tag of fixed width would fail at least one of the
    // two lines.
    EXPECT_EQ (mainRight - 18, juce::roundToInt (TolvoLook::trackedWidth ("DORNQUIST  KORBELIN", font, 0.2f)) + 22);
    EXPECT_EQ (settingsRight - 18, juce::roundToInt (TolvoLook::trackedWidth ("SETTINGS", font, 0.2f)) + 22);
    EXPECT_LT (settingsRight, mainRight);
}

TEST_F (EditorTest, SettingsStatusTextShowsWholeBesideTheStudioBox)
{
    ed->setPage (true);

    const juce::Rectangle<int> statusArea (TolvoAudioProcessorEditor::statusX, TolvoAudioProcessorEditor::statusY,
                                           TolvoAudioProcessorEditor::statusW, TolvoAudioProcessorEditor::statusH);
    const juce::Rectangle<int> resetArea (18, 240, 324, 24);

    // The free space right of the studio box, between the two dividers.
    ASSERT_TRUE (juce::Rectangle<int> (169, 173, 342 - 169, 232 - 173).contains (statusArea));
    // The studio box ends at 18 + 150 = 168. If the areas overlapped, staying inside the status
    // area would no longer prove that a text keeps clear of the box.
    ASSERT_FALSE (statusArea.intersects (ed->studioBox.getBounds()));

    // The same page without a status text, so that a difference from this image is the ink of the
    // text alone.
    p.board.statusText = {};
    const auto blank = render();

    const juce::String texts[] = {
        StatusTexts::notFound(),
        StatusTexts::setupHint(),
        StatusTexts::detailsSent(),
        StatusTexts::resetDone(),
        StatusTexts::resetUnconfirmed(),
        StatusTexts::connected ("127.100.200.250"),
        StatusTexts::searching(),
        StatusTexts::ssidMissing(),
        StatusTexts::passwordBeingRead(),
        StatusTexts::passwordUnreadable(),
        StatusTexts::settingsInMemory(),
        StatusTexts::openNetworkSent(),
        StatusTexts::passwordNotSaved(),
        StatusTexts::passwordStillStored(),
        StatusTexts::passwordKeptAfterReset(),
        StatusTexts::settingsWriteFailed(),
        StatusTexts::settingsSetAside ("~/.Korbelin/Korbelin.settings.bak"),
        StatusTexts::settingsSymlinkRefused(),
    };

    for (const auto& text : texts)
    {
        SCOPED_TRACE (text);

        // Painted from the processor's text at once, without waiting for a tick.
        p.board.statusText = text;
        const auto drawn = differences (blank, render());

        // A text that was never painted leaves no difference, and must not pass as one that fits.
        ASSERT_FALSE (drawn.isEmpty());
        EXPECT_TRUE (statusArea.contains (drawn)) << drawn.toString();
        EXPECT_FALSE (drawn.intersects (resetArea));

        // Not cut short: laid out the way the page lays it out, every character is
        // there and no ellipsis took the place of the end.
        juce::GlyphArrangement layout;
        // The last two arguments are the line limit and the smallest horizontal scale: glyphs may
        // be squeezed to 90 percent before the text is shortened. They have to match the page's
        // own call, or this measures another layout.
        layout.addFittedText (TolvoLook::mono (TolvoAudioProcessorEditor::statusFontHeight), text,
                              (float) statusArea.getX(), (float) statusArea.getY(),
                              (float) statusArea.getWidth(), (float) statusArea.getHeight(),
                              juce::Justification::centredLeft, TolvoAudioProcessorEditor::statusMaxLines, 0.9f);

        juce::String shown;

        // Wrapping may drop or keep the space at a line's end, so whitespace is left out on both
        // sides of the comparison. A lost end or an added ellipsis still shows.
        for (int i = 0; i < layout.getNumGlyphs(); ++i)
            if (! layout.getGlyph (i).isWhitespace())
                shown << juce::String::charToString (layout.getGlyph (i).getCharacter());

        EXPECT_EQ (shown, text.removeCharacters (" \n"));
        // From glyph 0, with -1 for all that follow, and whitespace not counted.
        EXPECT_TRUE (statusArea.toFloat().contains (layout.getBoundingBox (0, -1, false)));
    }

    p.board.statusText = StatusTexts::notFound();
    EXPECT_GE (differences (blank, render()).getHeight(), 30);   // at least three lines
}
