/*
 * Drives a real processor and its editor window, checking the controls, the painted pixels and the
 * datagrams that reach local UDP sockets. The fixture builds both for each test; a test then
 * writes the processor's fields directly, presses buttons through their handlers and calls the
 * timer by hand, so no message loop is needed. Painting is checked by rendering the window to an
 * image and comparing pixels, or by comparing two renders. The editor has a main and a settings
 * page, and many tests open the settings page first because the timer mirrors values only into the
 * page shown. Tests that count repaints read the counter just before the step under test.
 */
#include "PluginEditor.h"
#include "LampProtocol.h"
#include "TestSupport.h"
#include "gui/LabelImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

namespace
{
    using test::labelAlone;

    // Asks the system which port the peer's socket was bound to, so tests need no fixed port
    // number. The address starts zeroed, so a failed query gives port 0.
    int portOf (const test::UdpPeer& peer)
    {
        sockaddr_in local {};
        // In and out argument: getsockname reads the buffer size from it and writes back the size
        // used.
        socklen_t size = sizeof (local);
        ::getsockname (peer.fd, (sockaddr*) &local, &size);
        return ntohs (local.sin_port);
    }

    /** Counts what the editor does to the parameter. */
    struct GestureCounter : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float value) override
        {
            lastValue = value;
        }

        // The listener interface declares this one pure virtual, so it needs a body even though
        // nothing here counts it.
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++begins; }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override   { ++ends; }

        int begins = 0, ends = 0;
        // Parameter values run from 0 to 1, so -1 means that no change has been reported yet.
        float lastValue = -1.0f;
    };

    /** Holds the processor's config lock on another thread, the way a host saving
        state would, until released. */
    struct LockHeldElsewhere
    {
        // Returns once the other thread owns the lock, so the test's next line already runs
        // against a held lock. A second thread is needed because a JUCE critical section lets its
        // owner enter again.
        LockHeldElsewhere()
        {
            holder = std::thread ([this]
            {
                const juce::ScopedLock sl (TolvoAudioProcessor::configLock());
                held.raise();
                // The time limit frees the lock in the end even if the release signal never comes.
                release.waitFor (std::chrono::seconds (60));
            });

            // A constructor cannot use the fatal gtest assertions, which return from the function,
            // so the failure is only recorded and the test goes on.
            if (! held.waitFor())
                ADD_FAILURE() << "the other thread never took the lock";
        }

        ~LockHeldElsewhere()
        {
            // Has to come before the join, which would otherwise wait until the holder's 60
            // seconds ran out.
            release.raise();
            holder.join();
        }

        // Both signals exist before the constructor's body starts the thread that uses them.
        test::Signal held, release;
        std::thread holder;
    };

    // Drops the alpha byte, so that two colours compare by red, green and blue alone: 0xff123456
    // becomes 0x123456.
    juce::uint32 rgb (juce::Colour c) { return c.getARGB() & 0xffffffu; }

    // The margin of 40 lets partly covered glyph edges count only when they are clearly tinted:
    // red 200 with green 100 passes, red 100 with green 70 does not.
    bool isAccentish (juce::Colour c)
    {
        // Accent ink over black: clearly more red than green. The greys have R == G == B.
        return c.getRed() > c.getGreen() + 40;
    }

    // Gives each test its own processor and open window. Members are destroyed in reverse order,
    // so the window goes before the processor it refers to, and the processor before the settings
    // guard.
    struct EditorTest : ::testing::Test
    {
        test::ScopedCleanSettings clean;
        TolvoAudioProcessor p;
        std::unique_ptr<TolvoAudioProcessorEditor> ed;

        void SetUp() override
        {
            // createEditor() returns the base type. Were it some other editor the cast would give
            // null, and the fatal assertion then keeps the test body from running.
            ed.reset (dynamic_cast<TolvoAudioProcessorEditor*> (p.createEditor()));
            ASSERT_NE (ed, nullptr);
        }

        void TearDown() override
        {
            // JUCE expects the processor to be told about a closing editor before that editor is
            // destroyed.
            p.editorBeingDeleted (ed.get());
            ed.reset();
        }

        juce::Image render() const
        {
            // Scale 1 makes one image pixel equal one window unit, so tests can use layout
            // coordinates as pixel positions.
            return ed->createComponentSnapshot (ed->getLocalBounds(), true, 1.0f);
        }

        // The box of everything that differs between two renders.
        static juce::Rectangle<int> differences (const juce::Image& a, const juce::Image& b)
        {
            // Stays empty when the images match, which callers test with isEmpty(). Both images
            // must have the same size, as the loops follow the first one's.
            juce::Rectangle<int> box;
            bool any = false;

            for (int y = 0; y < a.getHeight(); ++y)
            {
                for (int x = 0; x < a.getWidth(); ++x)
                {
                    if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    {
                        const juce::Rectangle<int> pixel (x, y, 1, 1);
                        // Grows the box to take in the new pixel: differences at (20, 5) and (30,
                        // 8) give x 20, y 5, width 11, height 4.
                        box = any ? box.getUnion (pixel) : pixel;
                        any = true;
                    }
                }
            }

            return box;
        }

        // Sets the copy of the address that the window reads, under the lock that guards it. It is
        // separate from espIp, which the sending tests set.
        void setLampAddressForUi (const juce::String& address)
        {
            const juce::ScopedLock sl (p.uiLock);
            p.espIpForUi = address;
        }

        // The way a user's click arrives: toggling buttons flip first, then onClick.
        static void click (juce::Button& button)
        {
            if (button.getClickingTogglesState())
                button.setToggleState (! button.getToggleState(), juce::dontSendNotification);

            // Catches a button without a handler before an empty std::function is called, which
            // would throw. The assertion leaves only this helper; the calling test goes on.
            ASSERT_TRUE (button.onClick != nullptr);
            button.onClick();
        }

        // Fills both fields without change notifications and then presses the button, so whatever
        // follows comes from the press alone.
        void sendDetails (const juce::String& ssid, const juce::String& password)
        {
            ed->ssidEditor.setText (ssid, false);
            ed->passEditor.setText (password, false);
            click (ed->sendButton);
        }

        // Arms the reset and confirms it as a person would: not within a double-click.
        void confirmReset (std::int64_t at = test::t0)
        {
            ed->resetPressed (at);
            // One millisecond past the delay, because a press exactly at the limit is still
            // ignored.
            ed->resetPressed (at + TolvoAudioProcessorEditor::resetConfirmDelayMs + 1);
        }

        // Exact comparison within one area, for checking a piece of a page against a reference
        // image. Both images must use the same coordinates.
        static bool sameIn (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
        {
            for (int y = area.getY(); y < area.getBottom(); ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                    if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                        return false;

            return true;
        }
    };
}

//==============================================================================
TEST_F (EditorTest, FixedWindowWithTheControlsInPlace)
{
    EXPECT_EQ (ed->getWidth(), 360);
    EXPECT_EQ (ed->getHeight(), 268);
    EXPECT_FALSE (ed->isResizable());

    struct Case { juce::Component* control; juce::Rectangle<int> bounds; };

    // The settings and back buttons share one place, which works because they are never visible on
    // the same page.
    const Case cases[] = {
        { &ed->manualOnButton,   { 18, 140, 78, 26 } },
        { &ed->brightnessSlider, { 18, 192, 324, 22 } },
        { &ed->modeBox,          { 226, 222, 116, 24 } },
        { &ed->settingsButton,   { 258, 18, 84, 21 } },
        { &ed->backButton,       { 258, 18, 84, 21 } },
        { &ed->ssidEditor,       { 18, 64, 324, 28 } },
        { &ed->passEditor,       { 18, 112, 324, 28 } },
        { &ed->openNetworkButton, { 242, 95, 100, 15 } },
        { &ed->sendButton,       { 18, 146, 324, 26 } },
        { &ed->studioBox,        { 18, 200, 150, 26 } },
        { &ed->resetButton,      { 18, 240, 324, 24 } },
    };

    // The layout must not depend on the page, so every control is checked on both, hidden ones
    // included.
    for (bool settings : { false, true })
    {
        ed->setPage (settings);

        for (const auto& c : cases)
        {
            EXPECT_EQ (c.control->getBounds(), c.bounds) << c.control->getName();
            EXPECT_EQ (&c.control->getLookAndFeel(), &ed->lnf);
        }
    }

    // The password field masks its text with the bullet character; 0 means that the SSID field
    // shows plain text.
    EXPECT_EQ (ed->passEditor.getPasswordCharacter(), (juce::juce_wchar) 0x2022);
    EXPECT_EQ (ed->ssidEditor.getPasswordCharacter(), 0);
}

TEST_F (EditorTest, EachPageShowsOnlyItsControls)
{
    const std::vector<juce::Component*> mainPage { &ed->manualOnButton, &ed->brightnessSlider, &ed->modeBox,
                                                   &ed->settingsButton };
    const std::vector<juce::Component*> settingsPage { &ed->backButton, &ed->ssidEditor, &ed->passEditor,
                                                       &ed->openNetworkButton, &ed->sendButton, &ed->resetButton, &ed->studioBox };

    // Checks both lists each time, so a control left visible on the wrong page fails as surely as
    // a missing one.
    auto expectPage = [&] (bool settings)
    {
        EXPECT_EQ (ed->showingSettings, settings);

        for (auto* c : mainPage)
            EXPECT_EQ (c->isVisible(), ! settings) << c->getName();

        for (auto* c : settingsPage)
            EXPECT_EQ (c->isVisible(), settings) << c->getName();
    };

    expectPage (false);     // a new window opens on the main page

    click (ed->settingsButton);
    expectPage (true);

    click (ed->backButton);
    expectPage (false);
}

// Follows the arming through each way of leaving it. The last press of a round arms once more
// without sending, which shows that the disarmed state is real and not just a changed caption.
TEST_F (EditorTest, ResetAsksForConfirmationAndAnyOtherActionDisarmsIt)
{
    test::UdpPeer lamp;
    p.setupIp = "127.0.0.1";
    p.setupPort = portOf (lamp);
    // Both destinations are the same socket, so an unwanted reset could not go unnoticed at
    // another address.
    p.espIp = p.setupIp;

    // One way out of the armed state, and whether the settings page is still open afterwards.
    struct Case
    {
        const char* name;
        std::function<void()> leave;
        bool onSettingsAfter;
    };

    const Case cases[] = {
        { "BACK",           [&] { click (ed->backButton); },        false },
        { "SEND TO DEVICE", [&] { sendDetails ({}, {}); },          true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ed->setPage (true);
        EXPECT_EQ (ed->resetButton.getButtonText(), "FACTORY RESET");

        click (ed->resetButton);
        EXPECT_TRUE (ed->resetArmed);
        EXPECT_EQ (ed->resetButton.getButtonText(), "CONFIRM RESET");
        // The armed state lives in resetArmed and the caption; the button must not also look
        // switched on.
        EXPECT_FALSE (ed->resetButton.getToggleState());
        EXPECT_TRUE (lamp.drain().empty());     // arming sends nothing

        c.leave();
        EXPECT_EQ (ed->showingSettings, c.onSettingsAfter);
        EXPECT_FALSE (ed->resetArmed);
        EXPECT_EQ (ed->resetButton.getButtonText(), "FACTORY RESET");

        // The next press only arms again.
        ed->setPage (true);
        click (ed->resetButton);
        EXPECT_EQ (ed->resetButton.getButtonText(), "CONFIRM RESET");
        EXPECT_TRUE (lamp.drain().empty());
        // Leaves while still armed. The next round expects the plain caption straight after
        // opening the page, so this covers disarming by page change too.
        ed->setPage (false);
    }
}

//==============================================================================
TEST_F (EditorTest, BrightnessWritesClampedValueAndFlagsOnlyRealChanges)
{
    struct Case
    {
        int before;         // brightness held by the processor when the user moves the slider
        double moveTo;
        int expected;
        bool pending;
    };

    // Each row gives the held brightness, the move, the value expected and whether a command is
    // due. Moving to 2 ends at 5 and moving to 250 ends at 100, the limits of the slider.
    const Case cases[] = {
        { 100, 42.0,  42,  true },
        { 100, 42.6,  43,  true },      // the slider snaps to whole percent
        { 50,  2.0,   5,   true },      // ends of the range
        { 50,  250.0, 100, true },
        { 60,  60.0,  60,  false },     // already there (set by the lamp meanwhile): no command
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.moveTo);
        // JUCE does not notify when a slider is set to the value it already has. Starting from 77,
        // which no row moves to, makes the handler run even in the row that goes from 60 to 60.
        ed->brightnessSlider.setValue (77.0, juce::dontSendNotification);     // so every move is a change
        p.brightness = c.before;
        p.brightnessPending = false;
        p.brightnessSetByUser = false;

        // The synchronous notification runs the handler before the call returns, so the results
        // can be read at once.
        ed->brightnessSlider.setValue (c.moveTo, juce::sendNotificationSync);

        EXPECT_EQ (p.brightness.load(), c.expected);
        EXPECT_EQ (p.brightnessPending.load(), c.pending);
        // Set in every row, even without a pending command: the user has chosen a value although
        // the lamp needs no message.
        EXPECT_TRUE (p.brightnessSetByUser.load());
    }
}

TEST_F (EditorTest, ModeAndStudioWriteTheProcessorAndFlagOnlyRealChanges)
{
    // Mode: PULSE is 1, anything else 0.
    p.lampMode = 0;
    // Item ids start at 1 in a JUCE combo box, so id 2 is mode 1 and id 1 is mode 0.
    ed->modeBox.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (p.lampMode.load(), 1);
    EXPECT_TRUE (p.modePending.load());
    EXPECT_TRUE (p.modeSetByUser.load());

    p.modePending = false;
    p.lampMode = 0;     // the lamp reported classic meanwhile
    // The box goes from 2 to 1, so its handler runs, but the processor is already at 0 and no
    // command may be queued.
    ed->modeBox.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (p.lampMode.load(), 0);
    EXPECT_FALSE (p.modePending.load());

    struct Case
    {
        int before, pick, studio, port;
        bool changed;
    };

    // The port is 4299 plus the studio: studio 3 listens on 4302. Id 99 stands for studio 0 and so
    // gives 4299, since a combo box keeps id 0 for "nothing selected".
    const Case cases[] = {
        { 1, 3,  3, 4302, true },
        { 1, 99, 0, 4299, true },       // "ALL STUDIOS"
        { 0, 5,  5, 4304, true },
        { 4, 4,  4, 4303, false },      // already that studio: the link stays up
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.pick);
        ed->setPage (true);
        // No row picks id 1, and a pick equal to the current one would not notify.
        ed->studioBox.setSelectedId (1, juce::dontSendNotification);      // so every pick is a change
        p.studio = c.before;
        // Starts on the port that belongs to the old studio, so the unchanged row can show that it
        // is left alone.
        p.espPort = 4299 + c.before;
        p.studioPending = false;
        p.studioSetByUser = false;
        p.espOnline = true;

        ed->studioBox.setSelectedId (c.pick, juce::sendNotificationSync);

        EXPECT_EQ (p.studio.load(), c.studio);
        EXPECT_EQ (p.espPort, c.port);
        EXPECT_EQ (p.studioPending.load(), c.changed);
        // A changed studio drops the online state, because the link now points at another port;
        // picking the same studio keeps it.
        EXPECT_EQ (p.espOnline.load(), ! c.changed);
        EXPECT_TRUE (p.studioSetByUser.load());
    }

    // While the studio is 0 the box shows "ALL STUDIOS", also after it changed elsewhere.
    p.studio = 0;
    // Puts the box out of step without notifying. The loop left the settings page open, the page
    // on which the tick mirrors this box, so one tick has to bring it back.
    ed->studioBox.setSelectedId (2, juce::dontSendNotification);
    ed->timerCallback();
    EXPECT_EQ (ed->studioBox.getText(), "ALL STUDIOS");
    // Correcting the box must not look like a pick by the user, so no studio command may be
    // waiting.
    EXPECT_FALSE (p.studioPending.exchange (false));
}

TEST_F (EditorTest, ManualClickIsOneGestureAndAutomationMovesTheButtonWithoutOne)
{
    GestureCounter counter;
    p.addListener (&counter);

    // The host has to see one complete gesture for a click, a begin and its end with the change,
    // or it could not record the click as automation properly.
    click (ed->manualOnButton);
    EXPECT_EQ (counter.begins, 1);
    EXPECT_EQ (counter.ends, 1);
    EXPECT_FLOAT_EQ (counter.lastValue, 1.0f);
    EXPECT_TRUE (p.manualParam->get());

    click (ed->manualOnButton);
    EXPECT_EQ (counter.begins, 2);
    EXPECT_EQ (counter.ends, 2);
    EXPECT_FALSE (p.manualParam->get());

    // Host automation: the button follows at the next tick, and no gesture comes back.
    *p.manualParam = true;
    // The tick copies the parameter into the button. If that went through the click handler, the
    // host's own automation would come back to it as a user gesture, and the counts below would
    // rise.
    ed->timerCallback();
    EXPECT_TRUE (ed->manualOnButton.getToggleState());

    *p.manualParam = false;
    ed->timerCallback();
    EXPECT_FALSE (ed->manualOnButton.getToggleState());
    EXPECT_EQ (counter.begins, 2);
    EXPECT_EQ (counter.ends, 2);

    // The counter is a local and dies before the processor, so it must be taken off the listener
    // list here.
    p.removeListener (&counter);
}

TEST_F (EditorTest, WithoutTheParameterTheButtonMirrorsManualOnAndClicksDoNothing)
{
    // Kept so that the test can watch the parameter while the processor has no pointer to it, and
    // put the pointer back at the end.
    auto* param = p.manualParam;
    p.manualParam = nullptr;

    p.manualOn = true;
    ed->timerCallback();
    EXPECT_TRUE (ed->manualOnButton.getToggleState());

    // The helper flips the toggle state first, as a real click does, and then runs the handler
    // with the null pointer in place.
    click (ed->manualOnButton);     // must not crash or touch the parameter
    EXPECT_FALSE (param->get());

    p.manualOn = false;
    ed->timerCallback();
    EXPECT_FALSE (ed->manualOnButton.getToggleState());

    // The processor outlives this test body and is torn down by the fixture, so it gets its
    // parameter back.
    p.manualParam = param;
}

TEST_F (EditorTest, TimerMirrorsTheProcessorOnTheShownPageOnly)
{
    p.brightness = 42;
    p.lampMode = 1;
    p.studio = 3;

    // The settings page leaves the main page's controls alone...
    ed->setPage (true);
    ed->timerCallback();
    EXPECT_EQ (ed->studioBox.getSelectedId(), 3);
    // Still the values the controls had when the window opened, although the processor holds 42
    // and mode 1.
    EXPECT_EQ (ed->brightnessSlider.getValue(), 100.0);
    EXPECT_EQ (ed->modeBox.getSelectedId(), 1);

    // ...and the main page the studio box.
    p.studio = 5;
    ed->setPage (false);
    ed->timerCallback();
    EXPECT_EQ (ed->brightnessSlider.getValue(), 42.0);
    EXPECT_EQ (ed->modeBox.getSelectedId(), 2);
    // The box keeps the 3 mirrored while its page was open and ignores the 5 set afterwards.
    EXPECT_EQ (ed->studioBox.getSelectedId(), 3);

    // Mirroring is no user action.
    EXPECT_FALSE (p.brightnessSetByUser || p.brightnessPending || p.modeSetByUser || p.modePending
                  || p.studioSetByUser || p.studioPending);
}

TEST_F (EditorTest, TheUsersDragIsNeverOverridden)
{
    auto& slider = ed->brightnessSlider;
    const auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    // The slider's centre, far from the value of 100 it starts with, so the press is sure to move
    // it.
    const juce::Point<float> at (slider.getWidth() * 0.5f, slider.getHeight() * 0.5f);
    // A hand-made left button press at that point, the first click and not yet a drag, with the
    // slider as both the event's component and its origin.
    const juce::MouseEvent press (mouse, at, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                  juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                  &slider, &slider, now, at, now, 1, false);

    // Called through juce::Component, where the mouse handlers are public.
    static_cast<juce::Component&> (slider).mouseDown (press);
    const double held = slider.getValue();
    ASSERT_NE (held, 100.0);                    // the press moved it to the middle
    // The slider holds whole percent, so the cast loses nothing.
    EXPECT_EQ (p.brightness.load(), (int) held);

    p.brightness = 7;                           // the lamp reports something else meanwhile
    ed->timerCallback();
    // While the button is down the tick leaves the slider alone; otherwise the thumb would jump
    // away under the user's hand.
    EXPECT_EQ (slider.getValue(), held);

    static_cast<juce::Component&> (slider).mouseUp (press.withNewPosition (at));
    ed->timerCallback();
    // Once released, the slider follows the processor again and takes the value that was held
    // back.
    EXPECT_EQ (slider.getValue(), 7.0);
}

// The steps build on each other: each changes one thing on top of the state left by those before,
// and the tick must repaint exactly when something painted by the window itself has changed.
// Moving a step changes what the later ones compare against.
TEST_F (EditorTest, RepaintsOnlyWhenSomethingPaintedChanged)
{
    struct Step
    {
        const char* name;
        std::function<void()> change;
        bool repaint;
    };

    // Controls redraw themselves, so a new mode needs no repaint of the window. Brightness does on
    // the main page, where its percentage is painted, but not on the settings page. The status
    // text is the reverse: it counts only on the settings page.
    const Step steps[] = {
        { "first tick",             [] {},                                         true },  // caches start empty
        { "nothing",                [] {},                                         false },
        { "brightness",             [&] { p.brightness = 55; },                    true },
        { "mode only",              [&] { p.lampMode = 1; },                       false },
        { "studio on main page",    [&] { p.studio = 4; },                         true },  // shown beside the status line
        { "status text on main",    [&] { p.statusText = "ESP found: 1.2.3.4"; },  false },
        { "word: recording",        [&] { p.recActive = true; },                   true },
        { "line: address known",    [&] { setLampAddressForUi ("127.0.0.77"); },     true },
        { "nothing again",          [] {},                                         false },
        { "word: stop",             [&] { p.recActive = false; },                  true },
        { "first audio block",      [&] { p.lastBlockMs = test::t0; },             true },  // the lamp signal appears
        { "settings page",          [&] { ed->setPage (true); },                   true },  // the cache held the line
        { "same status text",       [] {},                                         false },
        { "brightness on settings", [&] { p.brightness = 70; },                    false },
        { "studio on settings",     [&] { p.studio = 2; },                         false },  // the box shows it itself
        { "new status text",        [&] { p.statusText = "Failed to send"; },      true },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        s.change();
        // Read after the change, so the repaint made by setPage() itself is left out and only the
        // tick's is counted.
        const int before = ed->repaintRequests;
        ed->timerCallback();

        EXPECT_EQ (ed->repaintRequests - before, s.repaint ? 1 : 0);
    }
}

TEST_F (EditorTest, TimerSkipsAPollWhileTheConfigIsLockedElsewhere)
{
    p.brightness = 33;

    {
        // Its scope is the time during which the lock is taken; the closing brace releases it and
        // joins the thread.
        LockHeldElsewhere busy;
        ed->timerCallback();
        // Had the tick gone ahead, the first one would have repainted and made this 2.
        EXPECT_EQ (ed->repaintRequests, 1);     // only the constructor's page change
        EXPECT_EQ (ed->brightnessSlider.getValue(), 100.0);

        // Painting must not wait for the lock either.
        ed->setPage (true);
        // A paint that waited for the lock would stall here until the holder gave up after 60
        // seconds.
        EXPECT_TRUE (render().isValid());
    }

    // Back to the main page, because the slider is mirrored only there. The skipped update is not
    // lost; the next tick with the lock free delivers it.
    ed->setPage (false);
    ed->timerCallback();
    EXPECT_EQ (ed->brightnessSlider.getValue(), 33.0);
}

//==============================================================================
TEST_F (EditorTest, StateWordAndStatusLine)
{
    // The processor's state on the left, the large word and the small line under it on the right.
    struct Case
    {
        bool rec, play, manual, online;
        const char* address;
        int lamps;
        const char* word;
        const char* line;
    };

    // Recording or the manual switch gives REC and wins over PLAY; READY, SEARCHING and OFFLINE
    // appear only when idle. The line explains a missing lamp only while something runs: without
    // an address NO DEVICE, with one DEVICE OFFLINE. Idle and offline it stays empty, as the word
    // already says it, and the lamp count shows only when online.
    const Case cases[] = {
        { true,  true,  false, true,  "127.0.0.77", 1, "REC",       "127.0.0.77" },
        { true,  false, false, true,  "127.0.0.77", 2, "REC",       "127.0.0.77  2 LAMPS" },   // a second lamp of the studio
        { false, false, true,  false, "",           0, "REC",       "NO DEVICE" },
        { false, true,  false, false, "127.0.0.77", 2, "PLAY",      "DEVICE OFFLINE" },
        { false, false, false, true,  "127.0.0.77", 1, "READY",     "127.0.0.77" },
        { false, false, false, false, "",           0, "SEARCHING", "" },
        { false, false, false, false, "127.0.0.77", 1, "OFFLINE",   "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        p.recActive = c.rec;
        p.playActive = c.play;
        p.manualOn = c.manual;
        p.espOnline = c.online;
        setLampAddressForUi (c.address);

        {
            // The count is shared with the window under the same lock as the address.
            const juce::ScopedLock sl (p.uiLock);
            p.lampCountForUi = c.lamps;
        }

        EXPECT_EQ (ed->stateWord(), c.word);
        EXPECT_EQ (ed->statusLine(), c.line);
    }
}

//==============================================================================
TEST_F (EditorTest, SendWithoutSsidSendsNothing)
{
    test::UdpPeer lamp;
    p.setupIp = "127.0.0.1";
    p.setupPort = portOf (lamp);
    ed->setPage (true);
    // Opening the page asks for a repaint of its own, so the count is taken after it.
    const int repaintsBefore = ed->repaintRequests;

    sendDetails ("   ", "secret");

    EXPECT_EQ (ed->repaintRequests, repaintsBefore + 1);     // the result shows at once
    EXPECT_EQ (p.statusText, StatusTexts::ssidMissing());
    EXPECT_EQ (p.wifiSsid, "");
    EXPECT_EQ (p.wifiPass, "secret");
    EXPECT_TRUE (lamp.drain().empty());
}

TEST_F (EditorTest, SendHandsTheDetailsToTheSetupAddressAndTheLamp)
{
    test::UdpPeer setup ("127.0.0.1");
    const int port = portOf (setup);
    // Bound to the setup peer's port on another loopback address, which makes the IP the only
    // difference between the two destinations.
    test::UdpPeer lampAddress ("127.0.0.2", port);
    ASSERT_TRUE (setup.bound && lampAddress.bound);

    p.setupIp = "127.0.0.1";
    p.setupPort = port;

    // The blanks round the SSID are gone and those round the password are kept: "  studio  " is
    // sent as "studio", " pw " as it was typed.
    const std::string expected ("CFG:1\nSSID:studio\nPASS: pw ");

    struct Case
    {
        const char* espIp;
        bool heard;                 // the lamp has spoken from its address in this process
        size_t atSetup, atLamp;
    };

    const Case cases[] = {
        { "127.0.0.1", true, 1, 0 },       // the lamp is at its setup address: one datagram only
        { "",          false, 1, 0 },
        { "127.0.0.2", false, 1, 0 },      // an address nobody answered from never gets the password
        { "127.0.0.2", true, 1, 1 },
    };

    ed->setPage (true);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.espIp) + (c.heard ? " heard" : " never heard"));
        p.espIp = c.espIp;
        // Cleared so that a text left by the round before cannot pass for this round's result.
        p.statusText = {};

        if (c.heard)
            p.voice->heard (c.espIp, HeardLamps::notAnAnnouncement, TolvoAudioProcessor::nowMs());

        sendDetails ("  studio  ", " pw ");

        const auto atSetup = setup.drain();
        const auto atLamp = lampAddress.drain();
        // Fatal, because the code below calls front(), which needs at least one entry.
        ASSERT_EQ (atSetup.size(), c.atSetup);
        ASSERT_EQ (atLamp.size(), c.atLamp);
        EXPECT_EQ (atSetup.front(), expected);

        if (c.atLamp > 0)
        {
            EXPECT_EQ (atLamp.front(), expected);
        }

        EXPECT_EQ (p.wifiSsid, "studio");
        EXPECT_EQ (p.wifiPass, " pw ");
        EXPECT_EQ (p.statusText, StatusTexts::detailsSent());
        EXPECT_EQ (ed->passEditor.getText(), " pw ");       // kept for a retry, shown as bullets
    }

    // With port 0 there is nowhere to send, and the status text must report a failure rather than
    // details sent.
    p.setupPort = 0;
    sendDetails ("studio", "pw");
    EXPECT_EQ (p.statusText, StatusTexts::sendFailed());
    EXPECT_TRUE (setup.drain().empty());
}

TEST_F (EditorTest, ConfirmedResetForgetsTheNetwork)
{
    test::UdpPeer setup ("127.0.0.1");
    const int port = portOf (setup);
    // Stands for the address the lamp had on its old network. As it differs from the setup
    // address, the reset must reach both.
    test::UdpPeer oldLamp ("127.0.0.3", port);
    ASSERT_TRUE (setup.bound && oldLamp.bound);

    p.setupIp = "127.0.0.1";
    p.setupPort = port;
    p.espIp = "127.0.0.3";
    p.wifiSsid = "studio";
    p.wifiPass = "hunter2";
    // Without this there would be no stored keys, and finding them absent after the reset would
    // show nothing.
    p.saveToDisk();
    ASSERT_TRUE (appSettings()->containsKey ("ssid"));

    ed->setPage (true);
    ed->ssidEditor.setText ("studio", false);
    ed->passEditor.insertTextAtCaret ("typed");     // as typed: with undo history

    confirmReset();

    // Exactly one datagram in each place, with RESET as its whole text.
    EXPECT_EQ (setup.drain(), std::vector<std::string> { "RESET" });
    EXPECT_EQ (oldLamp.drain(), std::vector<std::string> { "RESET" });

    EXPECT_EQ (p.wifiSsid, "");
    EXPECT_EQ (p.wifiPass, "");
    // The lamp is now expected at its setup address, so the old one is dropped.
    EXPECT_EQ (p.espIp, "127.0.0.1");
    EXPECT_EQ (p.statusText, StatusTexts::resetDone());
    EXPECT_FALSE (ed->resetArmed);
    EXPECT_EQ (ed->resetButton.getButtonText(), "FACTORY RESET");

    // Only the password is wiped from the fields; the typed SSID stays for setting the lamp up
    // again.
    EXPECT_EQ (ed->ssidEditor.getText(), "studio");
    EXPECT_EQ (ed->passEditor.getText(), "");
    // Clearing the field through an undoable edit would let one undo restore the password.
    ed->passEditor.undo();
    EXPECT_EQ (ed->passEditor.getText(), "");      // the password cannot be brought back

    for (auto* key : { "ip", "ssid", "pass" })
        EXPECT_FALSE (appSettings()->containsKey (key)) << key;

    // Now the lamp is at its setup address: the next reset goes out once.
    confirmReset (test::t0 + 10'000);
    EXPECT_EQ (setup.drain().size(), 1u);
    EXPECT_TRUE (oldLamp.drain().empty());
}

// Forgetting does not depend on delivery: with port 0 no RESET can leave, yet the config, the file
// and the password field are cleared. The user is told through a different text that the lamp did
// not get it.
TEST_F (EditorTest, ResetWithNowhereToSendStillForgetsLocally)
{
    p.setupIp = "127.0.0.1";
    p.setupPort = 0;
    p.espIp = "127.0.0.3";
    p.wifiSsid = "studio";
    p.wifiPass = "hunter2";
    p.saveToDisk();

    ed->setPage (true);
    ed->passEditor.setText ("typed", false);
    confirmReset();

    EXPECT_EQ (p.statusText, StatusTexts::resetUnconfirmed());
    EXPECT_EQ (p.wifiSsid, "");
    EXPECT_EQ (p.wifiPass, "");
    EXPECT_EQ (p.espIp, p.setupIp);
    EXPECT_EQ (ed->passEditor.getText(), "");
    EXPECT_FALSE (appSettings()->containsKey ("ip"));
}

TEST_F (EditorTest, ANewWindowNeverShowsTheStoredPassword)
{
    p.wifiSsid = "studio";
    p.wifiPass = "hunter2";

    // Calls createEditor() directly, so a second window is built while the fixture's own stays
    // open. It fills its fields from the config as it stands now.
    auto second = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (p.createEditor()));
    EXPECT_EQ (second->ssidEditor.getText(), "studio");
    EXPECT_EQ (second->passEditor.getText(), "");
    EXPECT_FALSE (second->showingSettings);
    EXPECT_FALSE (second->resetArmed);
    // The second window is not covered by the fixture's teardown, so it is reported here before
    // the pointer destroys it.
    p.editorBeingDeleted (second.get());
}

//==============================================================================
TEST_F (EditorTest, RecBoxOnlyWhileRecording)
{
    p.recActive = true;
    const auto recording = render();

    // The same font and size as the painted word, so that the expected box width can be measured
    // rather than fixed as a number.
    const juce::Font wordFont (juce::FontOptions ("Arial Black", 46.0f, juce::Font::plain));
    const int w = juce::roundToInt (juce::GlyphArrangement::getStringBounds (wordFont, "REC").getWidth());
    // The box starts at 18 and adds 11 pixels on both sides of the word. A word 100 wide would
    // give 140, the first column after the box, with 139 as its last.
    const int boxRight = 18 + w + 22;

    // Probes the box and the pixels just outside it on the right, above and below, so a box too
    // large or too small fails.
    EXPECT_EQ (recording.getPixelAt (18, 53), TolvoLook::accent);
    EXPECT_EQ (recording.getPixelAt (boxRight - 1, 99), TolvoLook::accent);
    EXPECT_EQ (recording.getPixelAt (boxRight, 75), TolvoLook::black);
    EXPECT_EQ (recording.getPixelAt (18, 51), TolvoLook::black);
    EXPECT_EQ (recording.getPixelAt (18, 100), TolvoLook::black);

    // The word is dark on the box, starting about 11 pixels in.
    bool wordInk = false;

    // One row through the middle of the letters is enough to find dark ink against the bright box.
    for (int x = 18; x < boxRight; ++x)
        wordInk = wordInk || recording.getPixelAt (x, 76).getBrightness() < 0.5f;

    EXPECT_TRUE (wordInk);

    // Without recording, the whole band where the box would stand must be free of accent, across
    // the full window width and whether or not the lamp is online.
    for (bool online : { true, false })
    {
        p.recActive = false;
        p.espOnline = online;
        const auto idle = render();

        for (int y = 52; y < 100; ++y)
            for (int x = 0; x < 360; ++x)
                ASSERT_FALSE (isAccentish (idle.getPixelAt (x, y))) << x << "," << y;
    }
}

TEST_F (EditorTest, StateWordColoursAndSizes)
{
    struct Case
    {
        std::function<void()> set;
        const char* word;
        juce::Colour ink;
        bool large;     // 46 pixels; the long words get 34
    };

    // Playing and online are cleared before each row, but the address is not, so the last two rows
    // set the one they need: none for SEARCHING, some address for OFFLINE.
    const Case cases[] = {
        { [&] { p.playActive = true; },                 "PLAY",      TolvoLook::grey,  true },
        { [&] { p.espOnline = true; },                  "READY",     TolvoLook::grey2, true },
        { [&] { setLampAddressForUi ({}); },            "SEARCHING", TolvoLook::grey3, false },
        { [&] { setLampAddressForUi ("127.0.0.77"); },    "OFFLINE",   TolvoLook::grey3, false },
    };

    // Track the worst case on each side, the lowest large word and the highest small one, so one
    // comparison at the end covers every pair. Heights of 33 and 24 would pass, as 33 is above 29.
    int smallestLarge = INT_MAX, largestSmall = 0;

    for (const auto& c : cases)
    {
        p.playActive = false;
        p.espOnline = false;
        c.set();
        ASSERT_EQ (ed->stateWord(), c.word);

        // The brightest pixel of the word band is the word's colour (the big glyphs
        // cover whole pixels).
        const auto image = render();
        juce::Colour brightest = TolvoLook::black;
        int top = INT_MAX, bottom = -1;

        for (int y = 52; y < 100; ++y)
        {
            // Keeps to the text column, x 18 to 341, within the word's band.
            for (int x = 18; x < 342; ++x)
            {
                const auto px = image.getPixelAt (x, y);

                if (px.getBrightness() > brightest.getBrightness())
                    brightest = px;

                if (px != TolvoLook::black)
                {
                    // The first and last rows with ink give the word's height, both rows included.
                    top = juce::jmin (top, y);
                    bottom = juce::jmax (bottom, y);
                }
            }
        }

        EXPECT_EQ (rgb (brightest), rgb (c.ink)) << c.word;

        // All four words are capitals only, so their ink height is the cap height.
        const int inkHeight = bottom - top + 1;
        (c.large ? smallestLarge : largestSmall) = c.large ? juce::jmin (smallestLarge, inkHeight)
                                                           : juce::jmax (largestSmall, inkHeight);
    }

    // 46 against 34 pixels: the caps differ by about a quarter.
    EXPECT_GT (smallestLarge, largestSmall + 5);
}

// The accent on this line means a lamp that is missing while it is needed. An online address is
// drawn without it, and an idle window with an offline lamp draws no line at all.
TEST_F (EditorTest, StatusLineIsAccentExactlyWhileTheLampIsNotOnline)
{
    struct Case
    {
        bool online, recording;
        const char* address;
        bool drawn, accent;
    };

    const Case cases[] = {
        { true,  false, "127.0.0.42", true,  false },
        { false, true,  "",             true,  true },     // NO DEVICE
        { false, true,  "127.0.0.42", true,  true },     // DEVICE OFFLINE
        { false, false, "127.0.0.42", false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.online << c.recording << c.address);
        p.espOnline = c.online;
        p.recActive = c.recording;
        setLampAddressForUi (c.address);

        const auto image = render();
        bool anyInk = false, anyAccent = false;

        // The studio name holds the right end of the row.
        const int studioLeft = 342 - (int) std::ceil (TolvoLook::trackedWidth (ed->studioName(), TolvoLook::mono (9.0f), 0.18f)) - 1;

        // Stops before the studio name, which shares the row and would count as ink even when the
        // line is empty.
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
    for (int b : { 5, 42, 100 })
    {
        SCOPED_TRACE (b);
        p.brightness = b;
        const auto image = render();

        // Both start outside the range that is searched, so the first accent pixel replaces them,
        // and a missing percentage fails the check below.
        int rightmost = -1, leftmost = 360;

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

        // The column ends at 341, that is 18 + 324 - 1. The last glyph may stop up to three pixels
        // short of it but must not cross it.
        EXPECT_LE (rightmost, 341);
        EXPECT_GE (rightmost, 338);

        // "5%" is two characters wide, "100%" four.
        const float expectedWidth = TolvoLook::trackedWidth (juce::String (b) + "%", TolvoLook::mono (9.0f), 0.18f);
        // Both end columns count, hence the + 1: ink from 310 to 341 is 32 wide.
        EXPECT_NEAR ((float) (rightmost + 1 - leftmost), expectedWidth, 2.0f);
    }
}

TEST_F (EditorTest, TitleTagGrowsWithTheTitle)
{
    // Walks right along row 20 until the accent stops and returns the first column beyond the tag.
    // It also checks the height: rows 18 to 38 are 21 pixels.
    auto tagRight = [&]
    {
        const auto image = render();
        int x = 18;

        while (image.getPixelAt (x, 20) == TolvoLook::accent)
            ++x;

        EXPECT_EQ (image.getPixelAt (18, 38), TolvoLook::accent);       // 21 high
        EXPECT_EQ (image.getPixelAt (18, 39), TolvoLook::black);
        return x;
    };

    const int mainRight = tagRight();
    ed->setPage (true);
    const int settingsRight = tagRight();

    const auto font = TolvoLook::mono (9.0f);
    // The tag is the title's width plus 22, so it must follow the text: a title 60 wide gives a
    // tag of 82.
    EXPECT_EQ (mainRight - 18, juce::roundToInt (TolvoLook::trackedWidth ("DORNQUIST  KORBELIN", font, 0.2f)) + 22);
    EXPECT_EQ (settingsRight - 18, juce::roundToInt (TolvoLook::trackedWidth ("SETTINGS", font, 0.2f)) + 22);
    EXPECT_LT (settingsRight, mainRight);
}

// Paints each status text and checks two things: that its pixels stay inside the status area, and
// that the whole text fits. The first alone would not do, since a shortened text stays inside the
// area too.
TEST_F (EditorTest, SettingsStatusTextShowsWholeBesideTheStudioBox)
{
    ed->setPage (true);

    const juce::Rectangle<int> statusArea (TolvoAudioProcessorEditor::statusX, TolvoAudioProcessorEditor::statusY,
                                           TolvoAudioProcessorEditor::statusW, TolvoAudioProcessorEditor::statusH);
    const juce::Rectangle<int> resetArea (18, 240, 324, 24);

    // The free space right of the studio box, between the two dividers.
    ASSERT_TRUE (juce::Rectangle<int> (169, 173, 342 - 169, 232 - 173).contains (statusArea));
    ASSERT_FALSE (statusArea.intersects (ed->studioBox.getBounds()));

    p.statusText = {};
    // Rendered with no status text, so that the differences from it are the text alone.
    const auto blank = render();

    const juce::String texts[] = {
        StatusTexts::notFound(),
        StatusTexts::setupHint(),
        StatusTexts::detailsSent(),
        StatusTexts::resetDone(),
        StatusTexts::resetUnconfirmed(),
        StatusTexts::connected ("192.168.100.200"),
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
        p.statusText = text;
        const auto drawn = differences (blank, render());

        ASSERT_FALSE (drawn.isEmpty());
        EXPECT_TRUE (statusArea.contains (drawn)) << drawn.toString();
        EXPECT_FALSE (drawn.intersects (resetArea));

        // Not cut short: laid out the way the page lays it out, every character is
        // there and no ellipsis took the place of the end.
        juce::GlyphArrangement layout;
        // Repeats the page's layout call with the editor's own constants. The text may be squeezed
        // to 90 percent of its width; JUCE puts an ellipsis at the end when it still does not fit.
        layout.addFittedText (TolvoLook::mono (TolvoAudioProcessorEditor::statusFontHeight), text,
                              (float) statusArea.getX(), (float) statusArea.getY(),
                              (float) statusArea.getWidth(), (float) statusArea.getHeight(),
                              juce::Justification::centredLeft, TolvoAudioProcessorEditor::statusMaxLines, 0.9f);

        // Collects the visible characters in order. Where the lines break is left open, so white
        // space is dropped here and from the expected text below.
        juce::String shown;

        for (int i = 0; i < layout.getNumGlyphs(); ++i)
            if (! layout.getGlyph (i).isWhitespace())
                shown << juce::String::charToString (layout.getGlyph (i).getCharacter());

        EXPECT_EQ (shown, text.removeCharacters (" \n"));
        // The range 0 to -1 takes in every glyph, and false leaves white space out of the box.
        EXPECT_TRUE (statusArea.toFloat().contains (layout.getBoundingBox (0, -1, false)));
    }

    p.statusText = StatusTexts::notFound();
    // Makes sure that the list really includes a text tall enough to strain the box.
    EXPECT_GE (differences (blank, render()).getHeight(), 30);     // at least three lines
}

//==============================================================================
TEST_F (EditorTest, ADoubleClickNeverConfirmsTheReset)
{
    test::UdpPeer lamp;
    p.setupIp = "127.0.0.1";
    p.setupPort = portOf (lamp);
    p.espIp = p.setupIp;

    struct Case
    {
        std::int64_t confirmAfterMs;
        bool resets;
    };

    // Sets the border between the two outcomes: at 500 ms the second press is still ignored, at
    // 501 ms it resets.
    const Case cases[] = {
        { 0,    false },
        { 180,  false },     // a quick double-click
        { 500,  false },
        { 501,  true },
        { 2000, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.confirmAfterMs);
        ed->setPage (true);

        // Calls the handler with given times, which makes the gap exact and keeps the test free of
        // waiting.
        ed->resetPressed (test::t0);
        ed->resetPressed (test::t0 + c.confirmAfterMs);

        EXPECT_EQ (lamp.drain().size(), c.resets ? 1u : 0u);
        // An ignored press leaves the button armed; a reset disarms it.
        EXPECT_EQ (ed->resetArmed, ! c.resets);
        EXPECT_EQ (ed->resetButton.getButtonText(), c.resets ? "FACTORY RESET" : "CONFIRM RESET");
        // Keeps both destinations on one address, so that a reset is one datagram in every round.
        p.espIp = p.setupIp;
    }

    // The half second counts from arming, not from the last ignored press.
    ed->setPage (true);
    ed->resetPressed (test::t0);
    ed->resetPressed (test::t0 + 400);
    // 600 ms after arming, but only 200 ms after the ignored press. A reset here shows that the
    // ignored press did not restart the delay.
    ed->resetPressed (test::t0 + 600);
    EXPECT_EQ (lamp.drain(), std::vector<std::string> { "RESET" });

    // The disarm rules still hold after an ignored press: BACK disarms, the next press only arms.
    ed->setPage (true);
    ed->resetPressed (test::t0);
    ed->resetPressed (test::t0 + 100);
    click (ed->backButton);
    EXPECT_FALSE (ed->resetArmed);
    ed->setPage (true);
    // Late enough to confirm if the arming at t0 had survived BACK; the empty socket shows that it
    // did not.
    ed->resetPressed (test::t0 + 5000);
    EXPECT_TRUE (ed->resetArmed);
    EXPECT_TRUE (lamp.drain().empty());

    // Two clicks straight after each other, through the button's own handler and clock.
    ed->setPage (true);
    click (ed->resetButton);
    // Follows the first click within a few instructions, far less than half a second, so the real
    // clock also takes it for a double-click.
    click (ed->resetButton);
    EXPECT_TRUE (ed->resetArmed);
    EXPECT_TRUE (lamp.drain().empty());
}

TEST_F (EditorTest, ArmedResetShowsInTheButtonsOutlineAndCaption)
{
    ed->setPage (true);
    const juce::Rectangle<int> button (18, 240, 324, 24);

    // Boils a render down to the outline's corner colour and whether the inside holds accent ink,
    // so that the idle and armed looks can be compared as one pair.
    auto outlineAndCaption = [&] (const juce::Image& image)
    {
        bool accentCaption = false;

        // Stays two pixels inside the edge; the accent outline of an armed button would otherwise
        // be counted as its caption.
        for (int y = button.getY() + 2; y < button.getBottom() - 2; ++y)
            for (int x = button.getX() + 2; x < button.getRight() - 2; ++x)
                accentCaption = accentCaption || isAccentish (image.getPixelAt (x, y));

        return std::make_pair (image.getPixelAt (button.getX(), button.getY()), accentCaption);
    };

    const auto idle = outlineAndCaption (render());
    EXPECT_EQ (idle.first, TolvoLook::hair);
    EXPECT_FALSE (idle.second);

    ed->resetPressed (test::t0);
    const auto armed = outlineAndCaption (render());
    EXPECT_EQ (armed.first, TolvoLook::accent);
    EXPECT_TRUE (armed.second);

    const auto image = render();
    // The bottom right corner as well, so a partly coloured outline fails.
    EXPECT_EQ (image.getPixelAt (button.getRight() - 1, button.getBottom() - 1), TolvoLook::accent);
    EXPECT_EQ (image.getPixelAt (button.getX() + 3, button.getY() + 3), TolvoLook::panel);   // not filled: not "on"

    click (ed->backButton);
    ed->setPage (true);
    // The pair must equal the first one, which shows that disarming restores both the outline and
    // the caption.
    EXPECT_EQ (outlineAndCaption (render()), idle);
}

//==============================================================================
TEST_F (EditorTest, LampSignalSaysOnlyWhatThePlayHeadShowed)
{
    using W = juce::AudioProcessor::WrapperType;
    // What the host offers during one block: no play head at all, a play head that gives no
    // position, or a position with its transport state.
    enum Block { NoHead, NoPosition, Stopped, Playing, Recording };

    struct Case
    {
        W wrapper;
        std::vector<Block> blocks;
        const char* expected;
    };

    // No text before the first block, whatever the wrapper. A host without a position is reported
    // as such in every format listed. Once a position is there, LV2 and AudioUnit report that
    // playing counts as recording, while the others wait until a recording block has been seen.
    const Case cases[] = {
        { W::wrapperType_VST3,       {},                           "" },
        { W::wrapperType_LV2,        {},                           "" },
        { W::wrapperType_VST3,       { NoHead },                   "NO HOST TRANSPORT" },
        { W::wrapperType_VST3,       { NoPosition, NoPosition },   "NO HOST TRANSPORT" },
        { W::wrapperType_Standalone, { NoHead },                   "NO HOST TRANSPORT" },
        { W::wrapperType_VST3,       { Stopped, Playing },         "NO REC FROM HOST YET" },
        { W::wrapperType_VST3,       { Playing, Recording },       "REC FROM HOST" },
        // Once seen, a take is remembered: the next blocks are plain playback and stop.
        { W::wrapperType_VST3,       { Recording, Playing, Stopped, NoPosition }, "REC FROM HOST" },
        { W::wrapperType_Standalone, { Recording },                "REC FROM HOST" },
        { W::wrapperType_LV2,        { Stopped },                  "PLAY COUNTS AS REC" },
        { W::wrapperType_LV2,        { Playing },                  "PLAY COUNTS AS REC" },
        { W::wrapperType_AudioUnit,  { Playing },                  "PLAY COUNTS AS REC" },
        { W::wrapperType_AudioUnit,  { NoHead },                   "NO HOST TRANSPORT" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "wrapper " << (int) c.wrapper << " blocks " << c.blocks.size());

        // A JUCE processor takes its wrapper type when it is constructed, so this has to stand
        // before q.
        const test::ScopedWrapperType wrapper (c.wrapper);
        // A new processor for each row, as a take once seen is remembered and would colour the
        // rows after it.
        TolvoAudioProcessor q;
        test::FakePlayHead head;
        auto window = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (q.createEditor()));

        for (auto b : c.blocks)
        {
            q.setPlayHead (b == NoHead ? nullptr : &head);
            head.hasPosition = b != NoPosition;
            // A host that records also reports playing, so the Recording block sets both flags.
            head.playing = b == Playing || b == Recording;
            head.recording = b == Recording;
            test::runBlock (q);
        }

        // Asks the window directly; the text comes from the processor's state and needs no tick.
        EXPECT_EQ (window->lampSignal(), c.expected);
        q.editorBeingDeleted (window.get());
    }
}

TEST_F (EditorTest, MainPageShowsTheLampSignalBesideTheOnSwitch)
{
    const test::ScopedWrapperType wrapper (juce::AudioProcessor::wrapperType_VST3);
    TolvoAudioProcessor q;
    auto window = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (q.createEditor()));
    auto shot = [&] { return window->createComponentSnapshot (window->getLocalBounds(), true, 1.0f); };

    const auto area = test::signalTextArea;
    const auto beforeAnyBlock = shot();
    window->timerCallback();    // the first tick always repaints
    // The reference is an empty label, so the area must be blank until audio has run.
    EXPECT_TRUE (sameIn (beforeAnyBlock, labelAlone ({}, area, juce::Justification::right), area));

    test::FakePlayHead head;
    q.setPlayHead (&head);
    head.playing = head.recording = true;
    test::runBlock (q);

    // The tick notices and repaints once; the text reads exactly, dim, ending at the column's edge.
    const int before = window->repaintRequests;
    window->timerCallback();
    window->timerCallback();
    // Two ticks but one repaint: the first notices the new text, the second finds nothing new.
    EXPECT_EQ (window->repaintRequests, before + 1);

    const auto afterATake = shot();
    EXPECT_TRUE (sameIn (afterATake, labelAlone ("REC FROM HOST", area, juce::Justification::right), area));
    // Guards the comparison above: the area must really have changed from its blank state.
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

    // Each studio differs from the one before, so every round has a change for the tick to notice.
    const Case cases[] = { { 2, "STUDIO 2" }, { 5, "STUDIO 5" }, { 0, "ALL STUDIOS" }, { 1, "STUDIO 1" } };

    // The lamp is online, so the status line's address shares the row.
    p.espOnline = true;
    setLampAddressForUi ("192.168.100.200");
    ed->timerCallback();    // the first tick always repaints

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.shown);

        // Changed elsewhere (the lamp's reply, a restored state): the next tick repaints, once.
        p.studio = c.studio;
        const int before = ed->repaintRequests;
        ed->timerCallback();
        ed->timerCallback();
        EXPECT_EQ (ed->repaintRequests, before + 1);
        EXPECT_EQ (ed->studioName(), c.shown);

        const auto image = render();
        // The text ends at 342, so its left edge is found by subtracting its width, rounded up,
        // and one more pixel for soft edges. A width of 50.3 gives 342 - 51 - 1 = 290.
        const int left = 342 - (int) std::ceil (TolvoLook::trackedWidth (c.shown, TolvoLook::mono (9.0f), 0.18f)) - 1;
        const juce::Rectangle<int> studioArea (left, row.getY(), 342 - left, row.getHeight());

        // Only the studio's part of the row is compared, as the reference image lacks the address
        // that shares it.
        EXPECT_TRUE (sameIn (image, labelAlone (c.shown, row, juce::Justification::right), studioArea));

        // The address still reads at the start of the row, clear of the studio.
        const auto address = labelAlone ("192.168.100.200", row, juce::Justification::centredLeft);
        EXPECT_TRUE (sameIn (image, address, { 18, row.getY(), 130, row.getHeight() }));
        // At least 20 pixels must stay free between the two texts, even with an address this long.
        EXPECT_LT (18 + TolvoLook::trackedWidth ("192.168.100.200", TolvoLook::mono (9.0f), 0.18f), (float) left - 20.0f);
    }
}

TEST_F (EditorTest, ALampReplyFullOfLineBreaksStaysInsideTheStatusBox)
{
    ed->setPage (true);
    const juce::Rectangle<int> statusArea (TolvoAudioProcessorEditor::statusX, TolvoAudioProcessorEditor::statusY,
                                           TolvoAudioProcessorEditor::statusW, TolvoAudioProcessorEditor::statusH);

    p.statusText = {};
    const auto blank = render();

    // The longest reply the lamp may send, nearly all of it line breaks between short words.
    std::string reply = "CFG:ERR WIFI";

    // A pass adds a line break and at most two digits, so it needs three free bytes. From 12
    // bytes, ten passes add two each and reach 32, then 31 passes add three each and reach 125: 41
    // line breaks in all.
    for (int line = 0; reply.size() + 3 <= (size_t) LampProtocol::maxReplyBytes; ++line)
        reply += "\n" + std::to_string (line % 100).substr (0, 2);

    // Fills the last two bytes, 125 to 127, so that the reply has exactly the greatest length.
    while (reply.size() < (size_t) LampProtocol::maxReplyBytes)
        reply += "X";

    ASSERT_EQ (reply.size(), 127u);

    test::UdpPeer lamp ("192.168.4.1");   // the setup address, where the lamp answers
    // Goes to the processor's own socket, so the reply takes the normal path through tick() and is
    // not written into the status text directly.
    ASSERT_TRUE (lamp.sendTo (p.sendSocket.getBoundPort(), reply));
    p.tick (test::t0);
    // Most of the line breaks must have reached the status text; if they were stripped on the way,
    // the box check below would be no test.
    ASSERT_GE (p.statusText.retainCharacters ("\n").length(), 30);

    const auto drawn = differences (blank, render());
    ASSERT_FALSE (drawn.isEmpty());
    EXPECT_TRUE (statusArea.contains (drawn)) << drawn.toString();
}

//==============================================================================
// A stored password is never shown, but the empty field says there is one, in the labels'
// style; typing (or nothing stored) takes the hint away.
TEST_F (EditorTest, StoredPasswordShowsAsAHintInTheEmptyField)
{
    test::ScopedFakeStore store;
    ed->setPage (true);
    // The stored password is read in the background. One tick, a wait until that work is done and
    // a second tick bring the window to a settled state before the reference render.
    ed->timerCallback();
    PasswordKeeper::waitUntilIdleForTests();
    ed->timerCallback();
    ASSERT_FALSE (ed->showsStoredPasswordHint());     // nothing stored
    const auto nothingStored = render();

    PasswordKeeper::adopt ("hunter2");
    PasswordKeeper::waitUntilIdleForTests();
    const int repaintsBefore = ed->repaintRequests;
    ed->timerCallback();
    // The hint turns up without any user action, so the tick has to notice it and ask for the
    // repaint.
    EXPECT_EQ (ed->repaintRequests, repaintsBefore + 1);
    ASSERT_TRUE (ed->showsStoredPasswordHint());
    const auto withHint = render();

    // Drawn inside the field, from its text indent, one line high, in the labels' grey.
    const auto field = ed->passEditor.getBounds();
    // Nothing else changed between the two renders, so this box is the hint alone.
    const auto drawn = differences (nothingStored, withHint);
    ASSERT_FALSE (drawn.isEmpty());
    EXPECT_TRUE (field.contains (drawn)) << drawn.toString();
    EXPECT_GE (drawn.getX(), field.getX() + 10);
    EXPECT_LE (drawn.getHeight(), 12);

    const float expectedWidth = TolvoLook::trackedWidth (TolvoAudioProcessorEditor::storedPasswordHint(),
                                                         TolvoLook::mono (9.0f), 0.18f);
    // The margin of 6 allows for the ink starting and ending a little inside the measured text
    // width.
    EXPECT_NEAR ((float) drawn.getWidth(), expectedWidth, 6.0f);
    EXPECT_EQ (TolvoAudioProcessorEditor::storedPasswordHint(), TolvoAudioProcessorEditor::storedPasswordHint().toUpperCase());

    int inked = 0;

    for (int y = drawn.getY(); y < drawn.getBottom(); ++y)
    {
        for (int x = drawn.getX(); x < drawn.getRight(); ++x)
        {
            const auto c = withHint.getPixelAt (x, y);

            // The panel colour is the field's background; whatever differs from it is ink of the
            // hint.
            if (c != TolvoLook::panel)
            {
                ++inked;
                EXPECT_EQ (c.getRed(), c.getGreen());                // grey, never the accent
                EXPECT_LE (c.getRed(), TolvoLook::grey3.getRed());   // no brighter than the labels
            }
        }
    }

    // Without a lower limit, a few stray pixels would pass the colour checks above.
    EXPECT_GT (inked, 60);

    // Typing replaces it; clearing the field brings it back.
    ed->passEditor.setText ("x", false);
    ed->timerCallback();
    EXPECT_FALSE (ed->showsStoredPasswordHint());
    EXPECT_TRUE (differences (render(), withHint).intersects (drawn));
    ed->passEditor.clear();
    ed->timerCallback();
    EXPECT_TRUE (ed->showsStoredPasswordHint());
    // Pixel for pixel the same as before typing, so nothing of the typed letter stays behind.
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
    p.setupIp = "127.0.0.1";
    p.setupPort = portOf (setup);

    using R = CredentialStore::Result;

    struct Case
    {
        const char* name;
        // What the fake store holds; nullopt means that it has no password at all, which differs
        // from one it cannot read.
        std::optional<juce::String> item;
        R readAnswer;
        bool answered;                 // false: the read waits, as behind a prompt
        std::vector<std::string> sent;
        juce::String status;
    };

    // A store that answers with nothing leads to an empty PASS line and a text saying that an open
    // network was sent. A read that is pending or has failed must not be mistaken for that, so
    // those rows expect no datagram.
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

        // Closed before the settings page opens, so the read is already held up when it starts.
        if (! c.answered)
            store->close();

        // A value different from the stored one, so the first row can tell which of the two went
        // out.
        p.wifiPass = "before";
        ed->setPage (true);

        // Skipped for the closed store, whose read stays pending until reopen() further down.
        if (c.answered)
            PasswordKeeper::waitUntilIdleForTests();

        sendDetails ("studio", {});

        EXPECT_EQ (setup.drain(), c.sent);
        EXPECT_EQ (p.statusText, c.status);
        // No status text may give the password away.
        EXPECT_FALSE (p.statusText.contains ("hunter2"));
        EXPECT_EQ (ed->passEditor.getText(), "");
        EXPECT_EQ (store->stores, 0);            // sending what is stored writes nothing

        // Typed, it goes out whatever the store is doing, and replaces the stored one.
        sendDetails ("studio", "typed");
        // The typed password does not need the store, so it goes out even in the rows where the
        // store is closed or unreadable.
        EXPECT_EQ (setup.drain(), std::vector<std::string> { "CFG:1\nSSID:studio\nPASS:typed" });
        // Lets a held read finish, so that the wait after it can end and the write of the typed
        // password can be checked.
        store->reopen();
        PasswordKeeper::waitUntilIdleForTests();
        EXPECT_EQ (store->item, juce::String ("typed"));
        // The next row enters the settings page anew, with its own store in place.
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
    PasswordKeeper::waitUntilIdleForTests();
    ASSERT_TRUE (ed->showsStoredPasswordHint());

    // Typed text on top of a stored password: the button has to override both.
    ed->passEditor.setText ("typed", false);
    click (ed->openNetworkButton);
    EXPECT_TRUE (ed->openNetworkButton.getToggleState());
    EXPECT_EQ (ed->passEditor.getText(), "");
    EXPECT_FALSE (ed->passEditor.isEnabled());
    // The field now shows the hint for an open network instead of the one for a stored password.
    EXPECT_EQ (ed->passwordHint(), TolvoAudioProcessorEditor::openNetworkHint());

    click (ed->backButton);
    ed->setPage (true);
    EXPECT_FALSE (ed->openNetworkButton.getToggleState());
    EXPECT_TRUE (ed->passEditor.isEnabled());
    // The stored password was not touched by the button, so its hint returns as soon as the page
    // is opened again.
    EXPECT_TRUE (ed->showsStoredPasswordHint());
}
