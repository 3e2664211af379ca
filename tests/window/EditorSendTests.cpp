// SEND TO DEVICE and FACTORY RESET: where the details go, what a reset forgets, and how
// the reset is armed, confirmed and disarmed.

#include "support/EditorFixture.h"

#include <functional>

// The lamp is a local socket, so "nothing was sent" can be checked directly and does not rest on
// the button's caption alone.
TEST_F (EditorTest, ResetAsksForConfirmationAndAnyOtherActionDisarmsIt)
{
    test::UdpPeer lamp;
    p.config.setupIp = "127.0.0.1";
    p.config.setupPort = portOf (lamp);
    // With the lamp at its setup address a reset would be a single datagram to this one socket, so
    // no stray reset could go elsewhere unseen.
    p.config.espIp = p.config.setupIp;

    struct Case
    {
        const char* name;
        std::function<void()> leave;
        bool onSettingsAfter;
    };

    const Case cases[] = {
        { "BACK", [&]
          {
              click (ed->backButton);
          },
          false },
        { "SEND TO DEVICE", [&]
          {
              // Empty details are enough: the press itself has to disarm. With no network name
              // nothing goes out, which keeps the socket empty for the check further down.
              sendDetails ({}, {});
          },
          true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ed->setPage (true);
        EXPECT_EQ (ed->resetButton.getButtonText(), "FACTORY RESET");

        click (ed->resetButton);
        EXPECT_TRUE (ed->resetArmed);
        EXPECT_EQ (ed->resetButton.getButtonText(), "CONFIRM RESET");
        // Armed is not "on": the toggle state stays off, and the caption carries the warning.
        EXPECT_FALSE (ed->resetButton.getToggleState());
        EXPECT_TRUE (lamp.drain().empty());   // arming sends nothing

        c.leave();
        EXPECT_EQ (ed->showingSettings, c.onSettingsAfter);
        EXPECT_FALSE (ed->resetArmed);
        EXPECT_EQ (ed->resetButton.getButtonText(), "FACTORY RESET");

        // The next press only arms again.
        ed->setPage (true);
        // Had the way out left the reset armed behind a restored caption, this press could act as
        // the confirmation.
        click (ed->resetButton);
        EXPECT_EQ (ed->resetButton.getButtonText(), "CONFIRM RESET");
        EXPECT_TRUE (lamp.drain().empty());
        // Leaves the page so that the next case starts disarmed, as the first caption check in the
        // loop expects.
        ed->setPage (false);
    }
}

TEST_F (EditorTest, SendWithoutSsidSendsNothing)
{
    test::UdpPeer lamp;
    p.config.setupIp = "127.0.0.1";
    p.config.setupPort = portOf (lamp);
    ed->setPage (true);
    const int repaintsBefore = ed->repaintRequests;

    // The name is trimmed before it is checked, so three spaces count as missing. The typed
    // password is still kept in the configuration, and only the sending is held back.
    sendDetails ("   ", "secret");

    EXPECT_EQ (ed->repaintRequests, repaintsBefore + 1);   // the result shows at once
    EXPECT_EQ (p.board.statusText, StatusTexts::ssidMissing());
    EXPECT_EQ (p.config.wifiSsid, "");
    EXPECT_EQ (p.config.wifiPass, "secret");
    EXPECT_TRUE (lamp.drain().empty());
}

TEST_F (EditorTest, SendHandsTheDetailsToTheSetupAddressAndTheLamp)
{
    test::UdpPeer setup ("127.0.0.1");
    const int port = portOf (setup);
    // The configuration has one port for both destinations, so the second socket takes the same
    // port on another loopback address. Which socket receives then tells which address was used.
    test::UdpPeer lampAddress ("127.0.0.2", port);
    // A socket that failed to bind would receive nothing, and the cases expecting no datagram
    // would pass for the wrong reason.
    ASSERT_TRUE (setup.bound && lampAddress.bound);

    p.config.setupIp = "127.0.0.1";
    p.config.setupPort = port;

    // The name loses its outer spaces, but the password keeps them, since a space can be part of
    // it: "  studio  " becomes "studio" while " pw " stays as typed.
    const std::string expected ("CFG:1\nSSID:studio\nPASS: pw ");

    struct Case
    {
        const char* espIp;
        bool heard;   // the lamp has spoken from its address in this process
        size_t atSetup, atLamp;
    };

    const Case cases[] = {
        { "127.0.0.1", true, 1, 0 },   // the lamp is at its setup address: one datagram only
        { "", false, 1, 0 },
        { "127.0.0.2", false, 1, 0 },   // an address nobody answered from never gets the password
        { "127.0.0.2", true, 1, 1 },
    };

    ed->setPage (true);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.espIp) + (c.heard ? " heard" : " never heard"));
        p.config.espIp = c.espIp;
        // Cleared so that the text checked below comes from this send and not from the case
        // before.
        p.board.statusText = {};

        if (c.heard)
            p.voice->heard (c.espIp, HeardLamps::notAnAnnouncement, TolvoAudioProcessor::nowMs());

        sendDetails ("  studio  ", " pw ");

        const auto atSetup = setup.drain();
        const auto atLamp = lampAddress.drain();
        // The counts are asserted before front() is called, which is undefined on an empty vector.
        ASSERT_EQ (atSetup.size(), c.atSetup);
        ASSERT_EQ (atLamp.size(), c.atLamp);
        EXPECT_EQ (atSetup.front(), expected);

        if (c.atLamp > 0)
        {
            EXPECT_EQ (atLamp.front(), expected);
        }

        EXPECT_EQ (p.config.wifiSsid, "studio");
        EXPECT_EQ (p.config.wifiPass, " pw ");
        EXPECT_EQ (p.board.statusText, StatusTexts::detailsSent());
        EXPECT_EQ (ed->passEditor.getText(), " pw ");   // kept for a retry, shown as bullets
    }

    // Port 0 is no destination, so the send itself fails and the status must say so, although the
    // details are complete.
    p.config.setupPort = 0;
    sendDetails ("studio", "pw");
    EXPECT_EQ (p.board.statusText, StatusTexts::sendFailed());
    EXPECT_TRUE (setup.drain().empty());
}

TEST_F (EditorTest, ConfirmedResetForgetsTheNetwork)
{
    test::UdpPeer setup ("127.0.0.1");
    const int port = portOf (setup);
    test::UdpPeer oldLamp ("127.0.0.3", port);
    ASSERT_TRUE (setup.bound && oldLamp.bound);

    p.config.setupIp = "127.0.0.1";
    p.config.setupPort = port;
    p.config.espIp = "127.0.0.3";
    p.config.wifiSsid = "studio";
    p.config.wifiPass = "hunter2";
    // Written to disk first, and the key confirmed, because finding the keys gone at the end
    // proves something only if they were there.
    p.saveToDisk();
    ASSERT_TRUE (appSettings()->containsKey ("ssid"));

    ed->setPage (true);
    ed->ssidEditor.setText ("studio", false);
    ed->passEditor.insertTextAtCaret ("typed");   // as typed: with undo history

    confirmReset();

    // Both addresses get the reset, as the lamp may be listening at either: its setup address or
    // the one it had on the network.
    EXPECT_EQ (setup.drain(), std::vector<std::string> { "RESET" });
    EXPECT_EQ (oldLamp.drain(), std::vector<std::string> { "RESET" });

    EXPECT_EQ (p.config.wifiSsid, "");
    EXPECT_EQ (p.config.wifiPass, "");
    // The address falls back to the setup address, where a lamp that was reset can be set up
    // again.
    EXPECT_EQ (p.config.espIp, "127.0.0.1");
    EXPECT_EQ (p.board.statusText, StatusTexts::resetDone());
    EXPECT_FALSE (ed->resetArmed);
    EXPECT_EQ (ed->resetButton.getButtonText(), "FACTORY RESET");

    // The name stays in its field for the next setup although the configuration has forgotten it;
    // the password field is emptied.
    EXPECT_EQ (ed->ssidEditor.getText(), "studio");
    EXPECT_EQ (ed->passEditor.getText(), "");
    ed->passEditor.undo();
    EXPECT_EQ (ed->passEditor.getText(), "");   // the password cannot be brought back

    // The keys must be gone from the settings file, not just hold empty values.
    for (auto* key : { "ip", "ssid", "pass" })
        EXPECT_FALSE (appSettings()->containsKey (key)) << key;

    // Now the lamp is at its setup address: the next reset goes out once.
    confirmReset (test::t0 + 10'000);
    EXPECT_EQ (setup.drain().size(), 1u);
    EXPECT_TRUE (oldLamp.drain().empty());
}

TEST_F (EditorTest, ResetWithNowhereToSendStillForgetsLocally)
{
    p.config.setupIp = "127.0.0.1";
    // With port 0 neither address can be reached. Forgetting must not depend on a successful send,
    // so only the status text differs from a confirmed reset.
    p.config.setupPort = 0;
    p.config.espIp = "127.0.0.3";
    p.config.wifiSsid = "studio";
    p.config.wifiPass = "hunter2";
    p.saveToDisk();

    ed->setPage (true);
    ed->passEditor.setText ("typed", false);
    confirmReset();

    EXPECT_EQ (p.board.statusText, StatusTexts::resetUnconfirmed());
    EXPECT_EQ (p.config.wifiSsid, "");
    EXPECT_EQ (p.config.wifiPass, "");
    EXPECT_EQ (p.config.espIp, p.config.setupIp);
    EXPECT_EQ (ed->passEditor.getText(), "");
    EXPECT_FALSE (appSettings()->containsKey ("ip"));
}

TEST_F (EditorTest, ADoubleClickNeverConfirmsTheReset)
{
    test::UdpPeer lamp;
    p.config.setupIp = "127.0.0.1";
    p.config.setupPort = portOf (lamp);
    p.config.espIp = p.config.setupIp;

    struct Case
    {
        std::int64_t confirmAfterMs;
        bool resets;
    };

    // The limit itself is still ignored: 500 ms after arming does nothing, 501 confirms.
    const Case cases[] = {
        { 0, false },
        { 180, false },   // a quick double-click
        { 500, false },
        { 501, true },
        { 2000, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.confirmAfterMs);
        ed->setPage (true);

        // The time is passed in, so the cases are exact and need no waiting. The first press arms,
        // the second is the one being tested.
        ed->resetPressed (test::t0);
        ed->resetPressed (test::t0 + c.confirmAfterMs);

        EXPECT_EQ (lamp.drain().size(), c.resets ? 1u : 0u);
        // An ignored press leaves the button armed; a reset disarms it.
        EXPECT_EQ (ed->resetArmed, ! c.resets);
        EXPECT_EQ (ed->resetButton.getButtonText(), c.resets ? "FACTORY RESET" : "CONFIRM RESET");
        p.config.espIp = p.config.setupIp;
    }

    // The half second counts from arming, not from the last ignored press.
    ed->setPage (true);
    ed->resetPressed (test::t0);
    ed->resetPressed (test::t0 + 400);
    // 600 - 0 is past the half second, so this resets. Counted from the ignored press it would be
    // 600 - 400 = 200, and nothing would be sent.
    ed->resetPressed (test::t0 + 600);
    EXPECT_EQ (lamp.drain(), std::vector<std::string> { "RESET" });

    // The disarm rules still hold after an ignored press: BACK disarms, the next press only arms.
    ed->setPage (true);
    ed->resetPressed (test::t0);
    ed->resetPressed (test::t0 + 100);
    click (ed->backButton);
    EXPECT_FALSE (ed->resetArmed);
    ed->setPage (true);
    // Far more than half a second after the first arming: had BACK left the reset armed, this
    // press would confirm it and a datagram would arrive.
    ed->resetPressed (test::t0 + 5000);
    EXPECT_TRUE (ed->resetArmed);
    EXPECT_TRUE (lamp.drain().empty());

    // Two clicks straight after each other, through the button's own handler and clock.
    ed->setPage (true);
    click (ed->resetButton);
    click (ed->resetButton);
    EXPECT_TRUE (ed->resetArmed);
    EXPECT_TRUE (lamp.drain().empty());
}

TEST_F (EditorTest, ArmedResetShowsInTheButtonsOutlineAndCaption)
{
    ed->setPage (true);
    const juce::Rectangle<int> button (18, 240, 324, 24);

    auto outlineAndCaption = [&] (const juce::Image& image)
    {
        bool accentCaption = false;

        // The scan is inset by two pixels on each side, so an accent outline is not mistaken for
        // an accent caption.
        for (int y = button.getY() + 2; y < button.getBottom() - 2; ++y)
            for (int x = button.getX() + 2; x < button.getRight() - 2; ++x)
                accentCaption = accentCaption || isAccentish (image.getPixelAt (x, y));

        // The corner pixel stands for the outline. Returned as a pair, both findings can be
        // compared with the idle ones in one step at the end.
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
    // The corner opposite the one sampled above, so the outline must reach around the button.
    EXPECT_EQ (image.getPixelAt (button.getRight() - 1, button.getBottom() - 1), TolvoLook::accent);
    EXPECT_EQ (image.getPixelAt (button.getX() + 3, button.getY() + 3), TolvoLook::panel);   // not filled: not "on"

    click (ed->backButton);
    ed->setPage (true);
    EXPECT_EQ (outlineAndCaption (render()), idle);
}
