// The password field: never showing the stored password, the hint that says one is
// stored, what an empty field sends, and NO PASSWORD.

#include "support/EditorFixture.h"

#include <optional>

TEST_F (EditorTest, ANewWindowNeverShowsTheStoredPassword)
{
    p.config.wifiSsid = "studio";
    p.config.wifiPass = "hunter2";

    auto second = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (p.createEditor()));
    EXPECT_EQ (second->ssidEditor.getText(), "studio");
    EXPECT_EQ (second->passEditor.getText(), "");
    EXPECT_FALSE (second->showingSettings);
    EXPECT_FALSE (second->resetArmed);
    p.editorBeingDeleted (second.get());
}

// A stored password is never shown, but the empty field says there is one, in the labels'
// style; typing (or nothing stored) takes the hint away.
TEST_F (EditorTest, StoredPasswordShowsAsAHintInTheEmptyField)
{
    test::ScopedFakeStore store;
    ed->setPage (true);
    ed->timerCallback();
    test::keeper().waitUntilIdle();
    ed->timerCallback();
    ASSERT_FALSE (ed->showsStoredPasswordHint());   // nothing stored
    const auto nothingStored = render();

    test::keeper().adopt ("hunter2");
    test::keeper().waitUntilIdle();
    const int repaintsBefore = ed->repaintRequests;
    ed->timerCallback();
    EXPECT_EQ (ed->repaintRequests, repaintsBefore + 1);
    ASSERT_TRUE (ed->showsStoredPasswordHint());
    const auto withHint = render();

    // Drawn inside the field, from its text indent, one line high, in the labels' grey.
    const auto field = ed->passEditor.getBounds();
    const auto drawn = differences (nothingStored, withHint);
    ASSERT_FALSE (drawn.isEmpty());
    EXPECT_TRUE (field.contains (drawn)) << drawn.toString();
    EXPECT_GE (drawn.getX(), field.getX() + 10);
    EXPECT_LE (drawn.getHeight(), 12);

    const float expectedWidth = TolvoLook::trackedWidth (TolvoAudioProcessorEditor::storedPasswordHint(),
                                                         TolvoLook::mono (9.0f), 0.18f);
    EXPECT_NEAR ((float) drawn.getWidth(), expectedWidth, 6.0f);
    EXPECT_EQ (TolvoAudioProcessorEditor::storedPasswordHint(), TolvoAudioProcessorEditor::storedPasswordHint().toUpperCase());

    int inked = 0;

    for (int y = drawn.getY(); y < drawn.getBottom(); ++y)
    {
        for (int x = drawn.getX(); x < drawn.getRight(); ++x)
        {
            const auto c = withHint.getPixelAt (x, y);

            if (c != TolvoLook::panel)
            {
                ++inked;
                EXPECT_EQ (c.getRed(), c.getGreen());                // grey, never the accent
                EXPECT_LE (c.getRed(), TolvoLook::grey3.getRed());   // no brighter than the labels
            }
        }
    }

    EXPECT_GT (inked, 60);

    // Typing replaces it; clearing the field brings it back.
    ed->passEditor.setText ("x", false);
    ed->timerCallback();
    EXPECT_FALSE (ed->showsStoredPasswordHint());
    EXPECT_TRUE (differences (render(), withHint).intersects (drawn));
    ed->passEditor.clear();
    ed->timerCallback();
    EXPECT_TRUE (ed->showsStoredPasswordHint());
    EXPECT_TRUE (differences (render(), withHint).isEmpty());

    // The main page shows nothing of it.
    ed->setPage (false);
    EXPECT_FALSE (ed->showsStoredPasswordHint());
}

// With the field left empty, SEND sends the stored password; while that is still being
// read (a prompt may stand) or could not be read, it sends nothing and says so, rather
// than an empty password that would take the lamp off its network.
TEST_F (EditorTest, EmptyFieldSendsTheStoredPasswordOrNothing)
{
    test::UdpPeer setup ("127.0.0.1");
    p.config.setupIp = "127.0.0.1";
    p.config.setupPort = portOf (setup);

    using R = CredentialStore::Result;

    struct Case
    {
        const char* name;
        std::optional<juce::String> item;
        R readAnswer;
        bool answered;   // false: the read waits, as behind a prompt
        std::vector<std::string> sent;
        juce::String status;
    };

    const Case cases[] = {
        { "stored", juce::String ("hunter2"), R::ok, true, { "CFG:1\nSSID:studio\nPASS:hunter2" }, StatusTexts::detailsSent() },
        { "nothing stored", std::nullopt, R::ok, true, { "CFG:1\nSSID:studio\nPASS:" }, StatusTexts::openNetworkSent() },
        { "read still under way", juce::String ("hunter2"), R::ok, false, {}, StatusTexts::passwordBeingRead() },
        { "read failed", juce::String ("hunter2"), R::unavailable, true, {}, StatusTexts::passwordUnreadable() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        test::ScopedFakeStore store;
        store->item = c.item;
        store->readAnswer = c.readAnswer;

        if (! c.answered)
            store->close();

        p.config.wifiPass = "before";
        ed->setPage (true);

        if (c.answered)
            test::keeper().waitUntilIdle();

        // The lamp in setup mode answers at the address the project names.
        p.voice->heard ("127.0.0.1", HeardLamps::notAnAnnouncement, TolvoAudioProcessor::nowMs());
        sendDetails ("studio", {});

        EXPECT_EQ (setup.drain(), c.sent);
        EXPECT_EQ (p.board.statusText, c.status);
        EXPECT_FALSE (p.board.statusText.contains ("hunter2"));
        EXPECT_EQ (ed->passEditor.getText(), "");
        EXPECT_EQ (store->stores, 0);   // sending what is stored writes nothing

        // Typed, it goes out whatever the store is doing, and replaces the stored one.
        sendDetails ("studio", "typed");
        EXPECT_EQ (setup.drain(), std::vector<std::string> { "CFG:1\nSSID:studio\nPASS:typed" });
        store->reopen();
        test::keeper().waitUntilIdle();
        EXPECT_EQ (store->item, juce::String ("typed"));
        ed->setPage (false);
    }
}

// NO PASSWORD empties the field (what it holds would not be sent) and locks it, whatever
// is stored; it goes off again with the page, so an open network is never sent by surprise.
TEST_F (EditorTest, NoPasswordHoldsForItsPageOnly)
{
    test::ScopedFakeStore store;
    store->item = "hunter2";
    ed->setPage (true);
    test::keeper().waitUntilIdle();
    ASSERT_TRUE (ed->showsStoredPasswordHint());

    ed->passEditor.setText ("typed", false);
    click (ed->openNetworkButton);
    EXPECT_TRUE (ed->openNetworkButton.getToggleState());
    EXPECT_EQ (ed->passEditor.getText(), "");
    EXPECT_FALSE (ed->passEditor.isEnabled());
    EXPECT_EQ (ed->passwordHint(), TolvoAudioProcessorEditor::openNetworkHint());

    click (ed->backButton);
    ed->setPage (true);
    EXPECT_FALSE (ed->openNetworkButton.getToggleState());
    EXPECT_TRUE (ed->passEditor.isEnabled());
    EXPECT_TRUE (ed->showsStoredPasswordHint());
}
