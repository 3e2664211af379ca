// The controls and their effects: what a move writes to the processor, the host's
// parameter and its gestures, and what the timer mirrors and repaints.

#include "support/EditorFixture.h"

#include <chrono>
#include <functional>
#include <thread>

namespace
{
    /** Counts what the editor does to the parameter. */
    struct GestureCounter : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float value) override
        {
            lastValue = value;
        }

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++begins; }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++ends; }

        int begins = 0, ends = 0;
        float lastValue = -1.0f;
    };

    /** Holds the processor's config lock on another thread, the way a host saving
        state would, until released. */
    struct LockHeldElsewhere
    {
        LockHeldElsewhere()
        {
            holder = std::thread ([this]
                                  {
                                      const GuardLock::Held sl (configLock);
                                      held.raise();
                                      release.waitFor (std::chrono::seconds (60));
                                  });

            if (! held.waitFor())
                ADD_FAILURE() << "the other thread never took the lock";
        }

        ~LockHeldElsewhere()
        {
            release.raise();
            holder.join();
        }

        test::Signal held, release;
        std::thread holder;
    };
}

TEST_F (EditorTest, BrightnessWritesClampedValueAndFlagsOnlyRealChanges)
{
    struct Case
    {
        int before;   // brightness held by the processor when the user moves the slider
        double moveTo;
        int expected;
        bool pending;
    };

    const Case cases[] = {
        { 100, 42.0, 42, true },
        { 100, 42.6, 43, true },   // the slider snaps to whole percent
        { 50, 2.0, 5, true },      // ends of the range
        { 50, 250.0, 100, true },
        { 60, 60.0, 60, false },   // already there (set by the lamp meanwhile): no command
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.moveTo);
        ed->brightnessSlider.setValue (77.0, juce::dontSendNotification);   // so every move is a change
        p.config.brightness = c.before;
        p.config.brightness.pending = false;
        p.config.brightness.setByUser = false;

        ed->brightnessSlider.setValue (c.moveTo, juce::sendNotificationSync);

        EXPECT_EQ (p.config.brightness.load(), c.expected);
        EXPECT_EQ (p.config.brightness.pending.load(), c.pending);
        EXPECT_TRUE (p.config.brightness.setByUser.load());
    }
}

TEST_F (EditorTest, ModeAndStudioWriteTheProcessorAndFlagOnlyRealChanges)
{
    // Mode: PULSE is 1, anything else 0.
    p.config.lampMode = 0;
    ed->modeBox.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (p.config.lampMode.load(), 1);
    EXPECT_TRUE (p.config.lampMode.pending.load());
    EXPECT_TRUE (p.config.lampMode.setByUser.load());

    p.config.lampMode.pending = false;
    p.config.lampMode = 0;   // the lamp reported classic meanwhile
    ed->modeBox.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (p.config.lampMode.load(), 0);
    EXPECT_FALSE (p.config.lampMode.pending.load());

    struct Case
    {
        int before, pick, studio, port;
        bool changed;
    };

    const Case cases[] = {
        { 1, 3, 3, 4302, true },
        { 1, 99, 0, 4299, true },   // "ALL STUDIOS"
        { 0, 5, 5, 4304, true },
        { 4, 4, 4, 4303, false },   // already that studio: the link stays up
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.pick);
        ed->setPage (true);
        ed->studioBox.setSelectedId (1, juce::dontSendNotification);   // so every pick is a change
        p.config.studio = c.before;
        p.config.espPort = 4299 + c.before;
        p.config.studio.pending = false;
        p.config.studio.setByUser = false;
        p.link.espOnline = true;

        ed->studioBox.setSelectedId (c.pick, juce::sendNotificationSync);

        EXPECT_EQ (p.config.studio.load(), c.studio);
        EXPECT_EQ (p.config.espPort, c.port);
        EXPECT_EQ (p.config.studio.pending.load(), c.changed);
        EXPECT_EQ (p.link.espOnline.load(), ! c.changed);
        EXPECT_TRUE (p.config.studio.setByUser.load());
    }

    // While the studio is 0 the box shows "ALL STUDIOS", also after it changed elsewhere.
    p.config.studio = 0;
    ed->studioBox.setSelectedId (2, juce::dontSendNotification);
    ed->timerCallback();
    EXPECT_EQ (ed->studioBox.getText(), "ALL STUDIOS");
    EXPECT_FALSE (p.config.studio.pending.exchange (false));
}

TEST_F (EditorTest, ManualClickIsOneGestureAndAutomationMovesTheButtonWithoutOne)
{
    GestureCounter counter;
    p.addListener (&counter);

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
    ed->timerCallback();
    EXPECT_TRUE (ed->manualOnButton.getToggleState());

    *p.manualParam = false;
    ed->timerCallback();
    EXPECT_FALSE (ed->manualOnButton.getToggleState());
    EXPECT_EQ (counter.begins, 2);
    EXPECT_EQ (counter.ends, 2);

    p.removeListener (&counter);
}

TEST_F (EditorTest, WithoutTheParameterTheButtonMirrorsManualOnAndClicksDoNothing)
{
    auto* param = p.manualParam;
    p.manualParam = nullptr;

    p.drive.manualOn = true;
    ed->timerCallback();
    EXPECT_TRUE (ed->manualOnButton.getToggleState());

    click (ed->manualOnButton);   // must not crash or touch the parameter
    EXPECT_FALSE (param->get());

    p.drive.manualOn = false;
    ed->timerCallback();
    EXPECT_FALSE (ed->manualOnButton.getToggleState());

    p.manualParam = param;
}

TEST_F (EditorTest, TimerMirrorsTheProcessorOnTheShownPageOnly)
{
    p.config.brightness = 42;
    p.config.lampMode = 1;
    p.config.studio = 3;

    // The settings page leaves the main page's controls alone...
    ed->setPage (true);
    ed->timerCallback();
    EXPECT_EQ (ed->studioBox.getSelectedId(), 3);
    EXPECT_EQ (ed->brightnessSlider.getValue(), 100.0);
    EXPECT_EQ (ed->modeBox.getSelectedId(), 1);

    // ...and the main page the studio box.
    p.config.studio = 5;
    ed->setPage (false);
    ed->timerCallback();
    EXPECT_EQ (ed->brightnessSlider.getValue(), 42.0);
    EXPECT_EQ (ed->modeBox.getSelectedId(), 2);
    EXPECT_EQ (ed->studioBox.getSelectedId(), 3);

    // Mirroring is no user action.
    EXPECT_FALSE (p.config.brightness.setByUser || p.config.brightness.pending || p.config.lampMode.setByUser || p.config.lampMode.pending
                  || p.config.studio.setByUser || p.config.studio.pending);
}

TEST_F (EditorTest, TheUsersDragIsNeverOverridden)
{
    auto& slider = ed->brightnessSlider;
    const auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> at ((float) slider.getWidth() * 0.5f, (float) slider.getHeight() * 0.5f);
    const juce::MouseEvent press (mouse, at, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                  juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                  &slider, &slider, now, at, now, 1, false);

    static_cast<juce::Component&> (slider).mouseDown (press);
    const double held = slider.getValue();
    ASSERT_NE (held, 100.0);   // the press moved it to the middle
    EXPECT_EQ (p.config.brightness.load(), (int) held);

    p.config.brightness = 7;   // the lamp reports something else meanwhile
    ed->timerCallback();
    EXPECT_EQ (slider.getValue(), held);

    static_cast<juce::Component&> (slider).mouseUp (press.withNewPosition (at));
    ed->timerCallback();
    EXPECT_EQ (slider.getValue(), 7.0);
}

TEST_F (EditorTest, RepaintsOnlyWhenSomethingPaintedChanged)
{
    struct Step
    {
        const char* name;
        std::function<void()> change;
        bool repaint;
    };

    const Step steps[] = {
        { "first tick", [] {}, true },   // caches start empty
        { "nothing", [] {}, false },
        { "brightness", [&]
          {
              p.config.brightness = 55;
          },
          true },
        { "mode only", [&]
          {
              p.config.lampMode = 1;
          },
          false },
        { "studio on main page", [&]
          {
              p.config.studio = 4;
          },
          true },   // shown beside the status line
        { "status text on main", [&]
          {
              p.board.statusText = "ESP found: 1.2.3.4";
          },
          false },
        { "word: recording", [&]
          {
              p.drive.recActive = true;
          },
          true },
        { "line: address known", [&]
          {
              setLampAddressForUi ("127.0.0.77");
          },
          true },
        { "nothing again", [] {}, false },
        { "word: stop", [&]
          {
              p.drive.recActive = false;
          },
          true },
        { "first audio block", [&]
          {
              p.transport.lastBlockMs = test::t0;
          },
          true },   // the lamp signal appears
        { "settings page", [&]
          {
              ed->setPage (true);
          },
          true },   // the cache held the line
        { "same status text", [] {}, false },
        { "brightness on settings", [&]
          {
              p.config.brightness = 70;
          },
          false },
        { "studio on settings", [&]
          {
              p.config.studio = 2;
          },
          false },   // the box shows it itself
        { "new status text", [&]
          {
              p.board.statusText = "Failed to send";
          },
          true },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        s.change();
        const int before = ed->repaintRequests;
        ed->timerCallback();

        EXPECT_EQ (ed->repaintRequests - before, s.repaint ? 1 : 0);
    }
}

TEST_F (EditorTest, TimerSkipsAPollWhileTheConfigIsLockedElsewhere)
{
    p.config.brightness = 33;

    {
        LockHeldElsewhere busy;
        ed->timerCallback();
        EXPECT_EQ (ed->repaintRequests, 1);   // only the constructor's page change
        EXPECT_EQ (ed->brightnessSlider.getValue(), 100.0);

        // Painting must not wait for the lock either.
        ed->setPage (true);
        EXPECT_TRUE (render().isValid());
    }

    ed->setPage (false);
    ed->timerCallback();
    EXPECT_EQ (ed->brightnessSlider.getValue(), 33.0);
}
