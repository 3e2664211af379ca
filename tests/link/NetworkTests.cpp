#include "support/TestSupport.h"

#include <random>

using Light = lampcore::Light;

namespace
{
    Light lightFor (bool playing, bool recording)
    {
        return recording ? Light::recording : (playing ? Light::playing : Light::off);
    }
}

// A studio network that loses datagrams: the simulated lamp at the setup address drops
// 30 % of what it receives and of what it sends. The loss pattern is seeded, so a run is
// reproducible; the periodic resend is what repairs a lost state.
TEST (LossyNetwork, DiscoveryCompletesAndTheLampCatchesUpWithEveryChange)
{
    test::ScopedCleanSettings clean;

    lampsim::Options options;
    options.address = "192.168.4.1";
    options.lossRate = 0.3;
    options.seed = 20261216;
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);

    TolvoAudioProcessor p;
    std::int64_t now = test::t0;

    const auto step = [&]
    {
        p.transport.lastBlockMs = now;   // the audio thread is running
        p.tick (now);
        lamp->pump (0);
        now += 100;
    };

    while (! p.link.espOnline.load() && now < test::t0 + 120'000)
        step();

    ASSERT_TRUE (p.link.espOnline.load()) << "no discovery within two minutes";
    EXPECT_EQ (p.config.espIp, "192.168.4.1");

    // Transport changes every 12 s: stopped, playing, recording, in a fixed pseudo-random order.
    std::mt19937 order (7);
    constexpr std::int64_t resendPeriod = 5'000;
    int changes = 0, withinOnePeriod = 0;

    for (int i = 0; i < 24; ++i)
    {
        const int kind = (int) (order() % 3);
        const bool playing = kind >= 1, recording = kind == 2;

        if (lightFor (playing, recording) == lightFor (p.transport.hostPlaying.load(), p.transport.lastRecMs.load() != 0 && now - p.transport.lastRecMs.load() < 400))
            continue;

        ++changes;
        const auto changedAt = now;
        std::int64_t caughtUpAt = -1;

        while (now < changedAt + 12'000)
        {
            p.transport.hostPlaying = playing;

            if (recording)
                p.transport.lastRecMs = now;

            step();

            if (caughtUpAt < 0 && lamp->light() == lightFor (playing, recording))
                caughtUpAt = now - changedAt;
        }

        ASSERT_GE (caughtUpAt, 0) << "change " << i << " never reached the lamp";
        EXPECT_LE (caughtUpAt, 2 * resendPeriod + 200) << "change " << i;

        if (caughtUpAt <= resendPeriod + 200)
            ++withinOnePeriod;

        // Whatever was lost, the lamp shows the right state at the end of each period.
        EXPECT_EQ (lamp->light(), lightFor (playing, recording)) << "change " << i;
    }

    ASSERT_GE (changes, 10);
    EXPECT_GE (withinOnePeriod * 10, changes * 8) << withinOnePeriod << " of " << changes << " within one resend period";
    EXPECT_GT (lamp->counters().lostIn, 0);   // the loss really happened
    p.config.espIp = {};
}

// Datagrams that are no message of the lamp's change nothing, even from the lamp's own
// addresses; a valid reply and announcement among them are still read.
TEST (FloodedNetwork, GarbageOverLongAndEmptyDatagramsAreIgnored)
{
    test::ScopedCleanSettings clean;
    TolvoAudioProcessor p;
    p.board.statusText = "before";
    test::UdpPeer setup ("192.168.4.1"), lamp ("127.0.0.5");
    ASSERT_TRUE (setup.bound && lamp.bound);

    std::mt19937 random (3);
    std::string noise (2000, '\0');

    for (auto& c : noise)
        c = (char) (random() & 0xff);

    const std::string datagrams[] = {
        "",
        std::string (1, '\0'),
        std::string ("\0TOLVO_IP:127.0.0.5", 19),
        noise,
        std::string (1500, 'x'),
        "TOLVO_IP:999.1.1.1",
        "TOLVO_IP: not-an-address",
        "tolvo_ip:127.0.0.5",
        "BRIGHT:OKx",
        "STUDIO:OK 17",
    };

    const auto sendJunk = [&]
    {
        for (const auto& d : datagrams)
        {
            ASSERT_TRUE (setup.sendTo (p.link.sendSocket.getBoundPort(), d));
            ASSERT_TRUE (lamp.sendTo (TolvoAudioProcessor::announcePort, d));
            p.tick (test::t0);
        }
    };

    sendJunk();
    EXPECT_EQ (p.config.espIp, "");
    EXPECT_FALSE (p.link.espOnline.load());
    EXPECT_EQ (p.config.brightness.load(), 100);
    EXPECT_EQ (p.config.studio.load(), 1);
    EXPECT_EQ (p.board.statusText, "before");

    // The control: the reader still reads.
    ASSERT_TRUE (setup.sendTo (p.link.sendSocket.getBoundPort(), "BRIGHT:OK 42"));
    ASSERT_TRUE (lamp.sendTo (TolvoAudioProcessor::announcePort, "TOLVO_IP:127.0.0.5 STUDIO:1"));
    p.tick (test::t0);
    ASSERT_EQ (p.config.brightness.load(), 42);
    ASSERT_EQ (p.config.espIp, "127.0.0.5");
    ASSERT_TRUE (p.link.espOnline.load());
    const auto found = p.board.statusText;

    sendJunk();
    EXPECT_EQ (p.config.espIp, "127.0.0.5");
    EXPECT_EQ (p.config.brightness.load(), 42);
    EXPECT_EQ (p.config.studio.load(), 1);
    EXPECT_EQ (p.board.statusText, found);
    p.config.espIp = {};
}

// A flood of 10 000 datagrams a second on both of the plug-in's ports for 10 s (in driven
// time: a thousand to each port between two ticks). The kernel drops what its buffers cannot
// hold; each tick still reads one datagram per socket and goes on; the lamp keeps getting
// its state, and the link is right again once the flood has passed.
TEST (FloodedNetwork, LinkAndLampAreRightAfterTheFlood)
{
    test::ScopedCleanSettings clean;

    lampsim::Options options;
    options.address = "192.168.4.1";
    options.announceTarget = "127.0.0.1";
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);

    TolvoAudioProcessor p;
    test::UdpPeer flooder;
    std::int64_t now = test::t0;
    int ticks = 0;

    const auto step = [&] (bool flood)
    {
        if (flood)
        {
            for (int i = 0; i < 1000; ++i)
            {
                const std::string junk = "JUNK:" + std::to_string (i);
                flooder.sendTo (p.link.sendSocket.getBoundPort(), junk);
                flooder.sendTo (TolvoAudioProcessor::announcePort, junk);
            }
        }

        if (ticks % 20 == 0)
            lamp->announceNow();   // the lamp announces itself every 2 s

        p.transport.lastBlockMs = now;
        p.transport.hostPlaying = true;
        p.transport.lastRecMs = now;
        p.tick (now);
        lamp->pump (0);
        now += 100;
        ++ticks;
    };

    while (! p.link.espOnline.load() && ticks < 100)
        step (false);

    ASSERT_TRUE (p.link.espOnline.load());
    lamp->clearReceived();

    for (int i = 0; i < 100; ++i)
        step (true);

    // The lamp heard its state during the flood: sending does not depend on what arrives.
    EXPECT_FALSE (lamp->statesOnPort (4300).empty());
    EXPECT_EQ (lamp->light(), Light::recording);

    // After the flood the backlog is worked off one datagram per tick, and the lamp's next
    // announcement keeps (or brings back) the link.
    const auto floodEnded = now;

    while (now < floodEnded + 120'000 && ! (p.link.espOnline.load() && p.link.supervisor.lastSeenMs > floodEnded))
        step (false);

    EXPECT_TRUE (p.link.espOnline.load());
    EXPECT_GT (p.link.supervisor.lastSeenMs, floodEnded);
    EXPECT_EQ (p.config.espIp, "192.168.4.1");
    EXPECT_EQ (lamp->light(), Light::recording);
    p.config.espIp = {};
}
