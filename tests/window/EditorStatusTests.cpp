// What the window says about the lamp and the host: the state word, the status line,
// the lamp signal and the studio, and a lamp reply that could overflow its box.

#include "support/EditorFixture.h"
#include "protocol/LampProtocol.h"

#include <cmath>

TEST_F (EditorTest, StateWordAndStatusLine)
{
    struct Case
    {
        bool rec, play, manual, online;
        const char* address;
        int lamps;
        const char* word;
        const char* line;
    };

    const Case cases[] = {
        { true, true, false, true, "127.0.0.77", 1, "REC", "127.0.0.77" },
        { true, false, false, true, "127.0.0.77", 2, "REC", "127.0.0.77  2 LAMPS" },   // a second lamp of the studio
        { false, false, true, false, "", 0, "REC", "NO DEVICE" },
        { false, true, false, false, "127.0.0.77", 2, "PLAY", "DEVICE OFFLINE" },
        { false, false, false, true, "127.0.0.77", 1, "READY", "127.0.0.77" },
        { false, false, false, false, "", 0, "SEARCHING", "" },
        { false, false, false, false, "127.0.0.77", 1, "OFFLINE", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        p.drive.recActive = c.rec;
        p.drive.playActive = c.play;
        p.drive.manualOn = c.manual;
        p.link.espOnline = c.online;
        setLampAddressForUi (c.address);

        {
            const GuardLock::Held sl (p.board.uiLock);
            p.board.lampCount = c.lamps;
        }

        EXPECT_EQ (ed->stateWord(), c.word);
        EXPECT_EQ (ed->statusLine(), c.line);
    }
}

TEST_F (EditorTest, LampSignalSaysOnlyWhatThePlayHeadShowed)
{
    using W = juce::AudioProcessor::WrapperType;
    enum Block
    {
        NoHead,
        NoPosition,
        Stopped,
        Playing,
        Recording
    };

    struct Case
    {
        W wrapper;
        std::vector<Block> blocks;
        const char* expected;
    };

    const Case cases[] = {
        { W::wrapperType_VST3, {}, "" },
        { W::wrapperType_LV2, {}, "" },
        { W::wrapperType_VST3, { NoHead }, "NO HOST TRANSPORT" },
        { W::wrapperType_VST3, { NoPosition, NoPosition }, "NO HOST TRANSPORT" },
        { W::wrapperType_Standalone, { NoHead }, "NO HOST TRANSPORT" },
        { W::wrapperType_VST3, { Stopped, Playing }, "NO REC FROM HOST YET" },
        { W::wrapperType_VST3, { Playing, Recording }, "REC FROM HOST" },
        // Once seen, a take is remembered: the next blocks are plain playback and stop.
        { W::wrapperType_VST3, { Recording, Playing, Stopped, NoPosition }, "REC FROM HOST" },
        { W::wrapperType_Standalone, { Recording }, "REC FROM HOST" },
        { W::wrapperType_LV2, { Stopped }, "PLAY COUNTS AS REC" },
        { W::wrapperType_LV2, { Playing }, "PLAY COUNTS AS REC" },
        { W::wrapperType_AudioUnit, { Playing }, "PLAY COUNTS AS REC" },
        { W::wrapperType_AudioUnit, { NoHead }, "NO HOST TRANSPORT" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "wrapper " << (int) c.wrapper << " blocks " << c.blocks.size());

        const test::ScopedWrapperType wrapper (c.wrapper);
        TolvoAudioProcessor q;
        test::FakePlayHead head;
        auto window = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (q.createEditor()));

        for (auto b : c.blocks)
        {
            q.setPlayHead (b == NoHead ? nullptr : &head);
            head.hasPosition = b != NoPosition;
            head.playing = b == Playing || b == Recording;
            head.recording = b == Recording;
            test::runBlock (q);
        }

        EXPECT_EQ (window->lampSignal(), c.expected);
        q.editorBeingDeleted (window.get());
    }
}

TEST_F (EditorTest, MainPageShowsTheLampSignalBesideTheOnSwitch)
{
    const test::ScopedWrapperType wrapper (juce::AudioProcessor::wrapperType_VST3);
    TolvoAudioProcessor q;
    auto window = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (q.createEditor()));
    auto shot = [&]
    {
        return window->createComponentSnapshot (window->getLocalBounds(), true, 1.0f);
    };

    const auto area = test::signalTextArea;
    const auto beforeAnyBlock = shot();
    window->timerCallback();   // the first tick always repaints
    EXPECT_TRUE (sameIn (beforeAnyBlock, labelAlone ({}, area, juce::Justification::right), area));

    test::FakePlayHead head;
    q.setPlayHead (&head);
    head.playing = head.recording = true;
    test::runBlock (q);

    // The tick notices and repaints once; the text reads exactly, dim, ending at the column's edge.
    const int before = window->repaintRequests;
    window->timerCallback();
    window->timerCallback();
    EXPECT_EQ (window->repaintRequests, before + 1);

    const auto afterATake = shot();
    EXPECT_TRUE (sameIn (afterATake, labelAlone ("REC FROM HOST", area, juce::Justification::right), area));
    EXPECT_FALSE (sameIn (afterATake, beforeAnyBlock, area));

    // Nothing else on the page moved for it.
    EXPECT_TRUE (area.contains (differences (beforeAnyBlock, afterATake)));
    q.editorBeingDeleted (window.get());
}

TEST_F (EditorTest, MainPageShowsTheStudioAtTheEndOfTheStatusLine)
{
    const juce::Rectangle<int> row (18, 104, 324, 14);

    struct Case
    {
        int studio;
        const char* shown;
    };

    const Case cases[] = { { 2, "STUDIO 2" }, { 5, "STUDIO 5" }, { 0, "ALL STUDIOS" }, { 1, "STUDIO 1" } };

    // The lamp is online, so the status line's address shares the row.
    p.link.espOnline = true;
    setLampAddressForUi ("127.100.200.250");
    ed->timerCallback();   // the first tick always repaints

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.shown);

        // Changed elsewhere (the lamp's reply, a restored project): the next tick repaints, once.
        p.config.studio = c.studio;
        const int before = ed->repaintRequests;
        ed->timerCallback();
        ed->timerCallback();
        EXPECT_EQ (ed->repaintRequests, before + 1);
        EXPECT_EQ (ed->studioName(), c.shown);

        const auto image = render();
        const int left = 342 - (int) std::ceil (TolvoLook::trackedWidth (c.shown, TolvoLook::mono (9.0f), 0.18f)) - 1;
        const juce::Rectangle<int> studioArea (left, row.getY(), 342 - left, row.getHeight());

        EXPECT_TRUE (sameIn (image, labelAlone (c.shown, row, juce::Justification::right), studioArea));

        // The address still reads at the start of the row, clear of the studio.
        const auto address = labelAlone ("127.100.200.250", row, juce::Justification::centredLeft);
        EXPECT_TRUE (sameIn (image, address, { 18, row.getY(), 130, row.getHeight() }));
        EXPECT_LT (18 + TolvoLook::trackedWidth ("127.100.200.250", TolvoLook::mono (9.0f), 0.18f), (float) left - 20.0f);
    }
}

TEST_F (EditorTest, ALampReplyFullOfLineBreaksStaysInsideTheStatusBox)
{
    ed->setPage (true);
    const juce::Rectangle<int> statusArea (TolvoAudioProcessorEditor::statusX, TolvoAudioProcessorEditor::statusY,
                                           TolvoAudioProcessorEditor::statusW, TolvoAudioProcessorEditor::statusH);

    p.board.statusText = {};
    const auto blank = render();

    // The longest reply the lamp may send, nearly all of it line breaks between short words.
    std::string reply = "CFG:ERR WIFI";

    for (int line = 0; reply.size() + 3 <= (size_t) LampProtocol::maxReplyBytes; ++line)
        reply += "\n" + std::to_string (line % 100).substr (0, 2);

    while (reply.size() < (size_t) LampProtocol::maxReplyBytes)
        reply += "X";

    ASSERT_EQ (reply.size(), 127u);

    test::UdpPeer lamp ("192.168.4.1");   // the setup address, where the lamp answers
    ASSERT_TRUE (lamp.sendTo (p.link.sendSocket.getBoundPort(), reply));
    p.tick (test::t0);
    ASSERT_GE (p.board.statusText.retainCharacters ("\n").length(), 30);

    const auto drawn = differences (blank, render());
    ASSERT_FALSE (drawn.isEmpty());
    EXPECT_TRUE (statusArea.contains (drawn)) << drawn.toString();
}
