#include "window/StatusTexts.h"
#include "support/TestSupport.h"

using Strings = std::vector<std::string>;

// The link supervisor with driven time. The namespace the tests run in has 192.168.4.1 on
// loopback, so a lamp can stand at the default setup address.
class Supervisor : public ::testing::Test
{
protected:
    // Sends a datagram to the processor's reply socket from the setup address, where the
    // plug-in probes: a reply from there counts.
    void reply (TolvoAudioProcessor& p, const std::string& text)
    {
        ASSERT_TRUE (peer.sendTo (p.link.sendSocket.getBoundPort(), text));
    }

    // Sends an announcement from the address it names, as a lamp does.
    static void announceFrom (const char* address, const std::string& text, const char* to = "127.0.0.1")
    {
        test::UdpPeer lamp (address);
        ASSERT_TRUE (lamp.bound);
        ASSERT_TRUE (lamp.sendTo (TolvoAudioProcessor::announcePort, text, to));
    }

    // Adds the queries (texts ending in '?') the lamp received since the last look.
    static void queriesTo (lampsim::Simulator& lamp, Strings& asked)
    {
        lamp.pump (0);

        for (auto& text : test::texts (lamp.received()))
            if (text.back() == '?')
                asked.push_back (text);

        lamp.clearReceived();
    }

    test::ScopedCleanSettings cleanSettings;
    test::UdpPeer peer { "192.168.4.1" };
    const std::int64_t t = test::t0;
};

TEST_F (Supervisor, ProbesTheSetupAddressAtOnceThenEveryThreeSecondsForAllInstances)
{
    test::UdpPeer setupAddress ("192.168.4.1", 4212);
    ASSERT_TRUE (setupAddress.bound);

    TolvoAudioProcessor a, b;
    std::vector<std::int64_t> pings;

    const auto tickAndListen = [&] (TolvoAudioProcessor& p, std::int64_t now)
    {
        p.tick (now);

        for (auto& text : setupAddress.drain())
        {
            EXPECT_EQ (text, "PING");
            pings.push_back (now);
        }
    };

    for (auto now = t; now <= t + 9'000; now += 100)
    {
        tickAndListen (a, now);
        tickAndListen (b, now + 50);   // a second instance ticking in between
    }

    // More than 3 s apart, whichever instance's tick it was.
    EXPECT_EQ (pings, (std::vector<std::int64_t> { t, t + 3'050, t + 6'100 }));
}

TEST_F (Supervisor, SavedLampIsProbedBesideTheSetupAddressAndDeclaredNotFoundOnce)
{
    test::UdpPeer setupAddress ("192.168.4.1", 4212);
    test::UdpPeer savedLamp ("127.0.0.9", 4212);

    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.9";
    p.link.supervisor.searchStartMs = t;
    int notFoundTexts = 0;
    int probesAfterTimeout = 0;

    for (auto now = t; now <= t + 45'000; now += 100)
    {
        const auto before = p.board.statusText;
        p.tick (now);

        if (p.board.statusText != before && p.board.statusText == StatusTexts::notFound())
        {
            ++notFoundTexts;
            EXPECT_EQ (now, t + 35'100);   // more than 35 s after the search started
        }

        const auto probes = savedLamp.drain();
        setupAddress.drain();

        if (now > t + 35'100)
            probesAfterTimeout += (int) probes.size();
    }

    EXPECT_EQ (notFoundTexts, 1);
    EXPECT_TRUE (p.link.supervisor.notFoundShown);
    EXPECT_FALSE (p.link.espOnline.load());
#if JUCE_MAC
    EXPECT_EQ (p.board.statusText, "Korbelin not found\n1. Device powered on & on WiFi?\n2. Mac on the same WiFi as Korbelin?");
#else
    EXPECT_EQ (p.board.statusText, "Korbelin not found\n1. Device powered on & on WiFi?\n2. Computer on the same WiFi as Korbelin?");
#endif
    EXPECT_GE (probesAfterTimeout, 3);   // probing goes on while the lamp is missing
    p.config.espIp = {};
}

TEST_F (Supervisor, DiscoversALampAtTheSetupAddressAndFollowsTheTransport)
{
    lampsim::Options options;
    options.address = "192.168.4.1";
    options.studio = 3;
    options.brightness = 40;
    options.mode = 1;
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);

    TolvoAudioProcessor p;
    ASSERT_EQ (p.config.espIp, "");
    auto now = t;

    // Probe, answer, connect: the probe reply is read on the next tick.
    p.tick (now);
    lamp->pump (0);
    EXPECT_EQ (test::texts (lamp->received()), Strings { "PING" });
    lamp->clearReceived();

    p.tick (now += 100);
    EXPECT_TRUE (p.link.espOnline.load());
    EXPECT_EQ (p.config.espIp, "192.168.4.1");
    EXPECT_EQ (p.board.statusText, "ESP found (PING): 192.168.4.1");
    EXPECT_EQ (appSettings()->getValue ("ip"), "192.168.4.1");

    // Nothing was set by the user, so everything is asked of the lamp...
    lamp->pump (0);
    EXPECT_EQ (test::texts (lamp->received()), (Strings { "BRIGHT?", "MODE?", "STUDIO?" }));

    // ...and its three answers are taken one per tick, and saved.
    for (int i = 0; i < 3; ++i)
        p.tick (now += 100);

    EXPECT_EQ (p.config.brightness.load(), 40);
    EXPECT_EQ (p.config.lampMode.load(), 1);
    EXPECT_EQ (p.config.studio.load(), 3);
    EXPECT_EQ (p.config.espPort, 4302);
    EXPECT_EQ (appSettings()->getIntValue ("bright"), 40);
    EXPECT_EQ (appSettings()->getIntValue ("lampMode"), 1);
    EXPECT_EQ (appSettings()->getIntValue ("studio"), 3);
    EXPECT_EQ (p.board.espIp, "192.168.4.1");

    // A recording block: the lamp shows REC at the next tick.
    lamp->clearReceived();
    p.transport.lastBlockMs = now + 50;
    p.transport.lastRecMs = now + 50;
    p.tick (now += 100);
    lamp->pump (0);
    EXPECT_EQ (lamp->statesOnPort (4302), Strings { "REC:1" });
    EXPECT_EQ (lamp->light(), lampcore::Light::recording);
}

TEST_F (Supervisor, ConnectEdgePushesWhatTheUserSetAndQueriesTheRest)
{
    test::UdpPeer lampConfig ("127.0.0.7", 4212);
    test::UdpPeer lampState ("127.0.0.7", 4302);
    test::UdpPeer setupAddress ("192.168.4.1", 4212);

    TolvoAudioProcessor p;
    p.config.brightness = 40;
    p.config.brightness.setByUser = true;
    p.config.studio = 3;
    p.config.espPort = 4302;
    p.config.studio.setByUser = true;

    reply (p, "TOLVO_IP:127.0.0.7");
    p.tick (t);

    // Queries go out on the connect tick; the pushes are pending and leave on the same tick.
    EXPECT_EQ (lampConfig.drain(), (Strings { "MODE?", "BRIGHT:40", "STUDIO:3" }));
    EXPECT_EQ (lampState.drain(), Strings { "BRIGHT:40" });   // brightness also to the state port
    EXPECT_EQ (setupAddress.drain(), (Strings { "BRIGHT:40", "STUDIO:3" }));

    // No edge while the link stays up; a new edge after it dropped pushes again.
    p.tick (t + 100);
    EXPECT_EQ (lampConfig.drain(), Strings {});

    p.link.supervisor.online = false;
    p.tick (t + 200);
    reply (p, "TOLVO_IP:127.0.0.7");
    p.tick (t + 300);
    const auto again = lampConfig.drain();
    EXPECT_NE (std::find (again.begin(), again.end(), "BRIGHT:40"), again.end());
    p.config.espIp = {};
}

TEST_F (Supervisor, PushesGoToTheLampAndTheSetupAddress)
{
    test::UdpPeer lampConfig ("127.0.0.7", 4212);
    test::UdpPeer setupConfig ("192.168.4.1", 4212);
    test::UdpPeer stateSink ("127.0.0.7", 4301);

    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.7";
    p.link.supervisor.online = true;
    p.link.supervisor.wasOnline = true;
    p.link.supervisor.lastSeenMs = t;
    p.config.studio = 2;
    p.config.espPort = 4301;
    p.config.lampMode = 1;
    p.config.lampMode.pending = true;
    p.config.studio.pending = true;

    p.tick (t);

    EXPECT_EQ (lampConfig.drain(), (Strings { "MODE:1", "STUDIO:2" }));
    EXPECT_EQ (setupConfig.drain(), (Strings { "MODE:1", "STUDIO:2" }));
    EXPECT_EQ (stateSink.drain(), Strings { "MODE:1" });   // the studio never goes to a state port

    // Moved to studio 2, the lamp hears that studio's state there once it listens on it.
    p.tick (t + 100);
    EXPECT_EQ (stateSink.drain(), Strings { "REC:0" });
    EXPECT_EQ (appSettings()->getIntValue ("lampMode"), 1);
    EXPECT_FALSE (p.config.lampMode.pending.load());
    EXPECT_FALSE (p.config.studio.pending.load());
    p.config.espIp = {};
}

TEST_F (Supervisor, RepliesWithNumbers)
{
    struct Case
    {
        const char* text;
        bool setByUser;
        int brightness, studio, port, mode;
    };

    // Start: brightness 60, studio 2 (port 4301), mode 1.
    const Case cases[] = {
        { "BRIGHT:OK3", false, 5, 2, 4301, 1 },
        { "BRIGHT:OK250", false, 100, 2, 4301, 1 },
        { "BRIGHT:OK0", false, 60, 2, 4301, 1 },   // out of range: ignored
        { "BRIGHT:OK70", true, 60, 2, 4301, 1 },   // the user's choice wins
        { "STUDIO:OK3", false, 60, 3, 4302, 1 },
        { "STUDIO:OK0", false, 60, 2, 4301, 1 },
        { "STUDIO:OK6", false, 60, 2, 4301, 1 },
        { "STUDIO:OK4", true, 60, 2, 4301, 1 },
        { "MODE:OK0", false, 60, 2, 4301, 0 },
        { "MODE:OK", false, 60, 2, 4301, 0 },
        { "MODE:OK7", false, 60, 2, 4301, 0 },
        { "MODE:OK0", true, 60, 2, 4301, 1 },
        { " BRIGHT:OK 42 ", false, 42, 2, 4301, 1 },   // trimmed before matching
    };

    for (const auto& c : cases)
    {
        TolvoAudioProcessor p;
        p.config.brightness = 60;
        p.config.studio = 2;
        p.config.espPort = 4301;
        p.config.lampMode = 1;
        p.config.brightness.setByUser = c.setByUser;
        p.config.studio.setByUser = c.setByUser;
        p.config.lampMode.setByUser = c.setByUser;

        reply (p, c.text);
        p.tick (t);

        EXPECT_EQ (p.config.brightness.load(), c.brightness) << c.text;
        EXPECT_EQ (p.config.studio.load(), c.studio) << c.text;
        EXPECT_EQ (p.config.espPort, c.port) << c.text;
        EXPECT_EQ (p.config.lampMode.load(), c.mode) << c.text;
    }
}

TEST_F (Supervisor, WifiConfirmationsSetTheStatus)
{
    struct Case
    {
        const char* text;
        juce::String status;
        bool connects;
    };

    const Case cases[] = {
        { "CFG:OK", "ESP connected: 192.168.4.1", true },
        { "CFG:OK joined StudioNet", "joined StudioNet", true },
        { "CFG:ERR", "ESP could not join the WiFi network", false },
        { "CFG:ERR  wrong password ", "wrong password", false },
        { "HELLO", StatusTexts::setupHint(), false },
    };

    for (const auto& c : cases)
    {
        TolvoAudioProcessor p;
        reply (p, c.text);
        p.tick (t);

        EXPECT_EQ (p.board.statusText, c.status) << c.text;
        EXPECT_EQ (p.link.espOnline.load(), c.connects) << c.text;
        EXPECT_EQ (p.config.espIp, c.connects ? "192.168.4.1" : "") << c.text;
        p.config.espIp = {};
    }

    // A confirmation does not write the address to the settings file.
    EXPECT_FALSE (appSettings()->containsKey ("ip"));
}

TEST_F (Supervisor, AnnouncementsCountOnlyForTheStudio)
{
    TolvoAudioProcessor p;
    p.config.studio = 2;
    p.config.espPort = 4301;

    const auto announce = [&] (const char* from, const std::string& text)
    {
        announceFrom (from, text);
        p.tick (t);
    };

    announce ("127.0.0.5", "TOLVO_IP:127.0.0.5 STUDIO:3");
    EXPECT_EQ (p.config.espIp, "");
    announce ("127.0.0.5", " TOLVO_IP:127.0.0.5 STUDIO:2");
    EXPECT_EQ (p.config.espIp, "");
    announce ("127.0.0.5", "TOLVO_IP:127.0.0.5");   // no studio part: studio 1
    EXPECT_EQ (p.config.espIp, "");

    announce ("127.0.0.5", "TOLVO_IP:127.0.0.5 STUDIO:2");
    EXPECT_EQ (p.config.espIp, "127.0.0.5");
    EXPECT_TRUE (p.link.espOnline.load());
    EXPECT_EQ (p.board.statusText, "ESP found: 127.0.0.5");
    EXPECT_EQ (appSettings()->getValue ("ip"), "127.0.0.5");

    // In all-studios mode no other lamp is adopted...
    p.config.espIp = {};
    p.link.supervisor.online = false;
    p.config.studio = 0;

    for (int s = 0; s <= 5; ++s)
        announce ("127.0.0.6", "TOLVO_IP:127.0.0.6 STUDIO:" + std::to_string (s));

    EXPECT_EQ (p.config.espIp, "");
    EXPECT_FALSE (p.link.espOnline.load());

    // ...but the known lamp's own announcement keeps it, whatever studio it names.
    p.config.espIp = "127.0.0.5";
    announce ("127.0.0.6", "TOLVO_IP:127.0.0.6 STUDIO:2");
    EXPECT_FALSE (p.link.espOnline.load());
    announce ("127.0.0.5", "TOLVO_IP:127.0.0.5 STUDIO:3");
    EXPECT_TRUE (p.link.espOnline.load());
    EXPECT_EQ (p.config.espIp, "127.0.0.5");
    p.config.espIp = {};
}

TEST_F (Supervisor, AllStudiosFollowsItsLampToANewAddress)
{
    TolvoAudioProcessor p;
    p.config.studio = 0;
    p.config.espIp = "127.0.0.5";

    const auto announce = [&] (const char* from, const std::string& text, std::int64_t now)
    {
        announceFrom (from, text);
        p.tick (now);
    };

    announce ("127.0.0.5", "TOLVO_IP:127.0.0.5 STUDIO:3", t);
    ASSERT_TRUE (p.link.espOnline.load());

    // While it is heard, another lamp of its studio is only a further lamp.
    announce ("127.0.0.7", "TOLVO_IP:127.0.0.7 STUDIO:3", t + 1'000);
    EXPECT_EQ (p.config.espIp, "127.0.0.5");

    // Silent for 36 s: a lamp of another studio is not it; one announcing its studio is it,
    // at the address the network gave it.
    announce ("127.0.0.6", "TOLVO_IP:127.0.0.6 STUDIO:2", t + 36'000);
    EXPECT_EQ (p.config.espIp, "127.0.0.5");
    announce ("127.0.0.8", "TOLVO_IP:127.0.0.8 STUDIO:3", t + 36'100);
    EXPECT_EQ (p.config.espIp, "127.0.0.8");
    EXPECT_TRUE (p.link.espOnline.load());
    EXPECT_EQ (p.board.statusText, "ESP found: 127.0.0.8");
    p.config.espIp = {};
}

TEST_F (Supervisor, ASavedLampIsNotGivenUpToTheFirstOtherLampOfItsStudio)
{
    // The project's lamp is 127.0.0.5; the door's lamp of the same studio announces first,
    // before the saved one has been heard: it is driven beside it, and takes its place only
    // once the saved one has stayed silent for the link's timeout.
    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.5";
    p.link.restart (t);

    announceFrom ("127.0.0.6", "TOLVO_IP:127.0.0.6 STUDIO:1");
    p.tick (t + 1'000);
    EXPECT_EQ (p.config.espIp, "127.0.0.5");
    EXPECT_EQ (p.board.lampCount, 2);

    announceFrom ("127.0.0.6", "TOLVO_IP:127.0.0.6 STUDIO:1");
    p.tick (t + 36'000);
    EXPECT_EQ (p.config.espIp, "127.0.0.6");
    p.config.espIp = {};
}

TEST_F (Supervisor, ALampLitForATakeIsNotMovedToAnotherStudio)
{
    // Two projects in one host share the lamp at 127.0.0.7: one records in studio 1, the
    // other is set to studio 2. The lamp is not moved away from the take; it follows the
    // second project's choice once the take is over and the lamp is dark.
    test::UdpPeer lampConfig ("127.0.0.7", 4212);
    TolvoAudioProcessor recording, other;

    for (auto* p : { &recording, &other })
    {
        p->config.espIp = "127.0.0.7";
        p->link.supervisor.online = true;
        p->link.supervisor.wasOnline = true;
        p->link.supervisor.lastSeenMs = t;
    }

    std::int64_t now = t;

    const auto tick = [&] (bool takeGoesOn)
    {
        recording.transport.lastBlockMs = now;
        recording.transport.hostPlaying = takeGoesOn;

        if (takeGoesOn)
            recording.transport.lastRecMs = now;

        recording.tick (now);
        other.transport.lastBlockMs = now;
        other.tick (now);
        now += 100;
    };

    tick (true);
    other.config.studio = 2;
    other.config.espPort = 4301;
    other.config.studio.setByUser = true;
    other.config.studio.pending = true;

    for (int i = 0; i < 30; ++i)
        tick (true);

    for (auto& text : lampConfig.drain())
        EXPECT_NE (text, "STUDIO:2") << "moved mid-take";

    for (int i = 0; i < 10; ++i)
        tick (false);

    const auto after = lampConfig.drain();
    EXPECT_NE (std::find (after.begin(), after.end(), "STUDIO:2"), after.end());
    recording.config.espIp = {};
    other.config.espIp = {};
}

TEST_F (Supervisor, SettingsReachOnlyTheLampsThisInstanceConfigures)
{
    // 127.0.0.5 is the instance's own lamp; 127.0.0.7 announces studio 1 (the room's door),
    // 127.0.0.6 studio 2 (another room).
    struct Case
    {
        const char* name;
        int studio;
        Strings own, door, otherRoom;
    };

    const Case cases[] {
        { "studio 1", 1, { "BRIGHT:40", "STUDIO:1" }, { "BRIGHT:40" }, {} },
        { "all studios", 0, { "BRIGHT:40", "STUDIO:0" }, {}, {} },
    };

    for (const auto& c : cases)
    {
        test::UdpPeer own ("127.0.0.5", 4212), door ("127.0.0.7", 4212), otherRoom ("127.0.0.6", 4212);
        TolvoAudioProcessor p;
        p.config.studio = c.studio;
        p.config.espPort = c.studio == 0 ? 4300 : 4299 + c.studio;
        p.config.espIp = "127.0.0.5";
        p.link.supervisor.online = true;
        p.link.supervisor.wasOnline = true;

        std::int64_t now = t;

        for (const char* text : { "TOLVO_IP:127.0.0.5 STUDIO:1", "TOLVO_IP:127.0.0.7 STUDIO:1", "TOLVO_IP:127.0.0.6 STUDIO:2" })
        {
            const std::string address (text + 9, 9);
            announceFrom (address.c_str(), text);
            p.tick (now += 100);
        }

        ASSERT_EQ (p.config.espIp, "127.0.0.5") << c.name;
        EXPECT_EQ (p.board.lampCount, c.studio == 0 ? 3 : 2) << c.name << ": the lamps it drives";
        p.config.brightness = 40;
        p.config.brightness.pending = true;
        p.config.studio.pending = true;
        p.tick (now += 100);

        EXPECT_EQ (own.drain(), c.own) << c.name;
        EXPECT_EQ (door.drain(), c.door) << c.name;
        EXPECT_EQ (otherRoom.drain(), c.otherRoom) << c.name;
        p.config.espIp = {};
    }
}

TEST_F (Supervisor, AnnouncementsAreHeardOnPort4211)
{
    // The lamp's firmware announces to 4211: written out here, not taken from the code.
    TolvoAudioProcessor p;
    test::UdpPeer lamp ("127.0.0.5");
    ASSERT_TRUE (lamp.sendTo (4211, "TOLVO_IP:127.0.0.5 STUDIO:1"));
    p.tick (t);

    EXPECT_EQ (p.config.espIp, "127.0.0.5");
    EXPECT_TRUE (p.link.espOnline.load());
}

TEST_F (Supervisor, ConnectedLampFallingSilentIsNotFound)
{
    TolvoAudioProcessor p;
    reply (p, "TOLVO_IP:127.0.0.7");
    p.tick (t);
    ASSERT_TRUE (p.link.espOnline.load());

    p.tick (t + 35'000);
    EXPECT_TRUE (p.link.espOnline.load());
    p.tick (t + 35'001);
    EXPECT_FALSE (p.link.espOnline.load());
    EXPECT_EQ (p.board.statusText, StatusTexts::notFound());

    // The next identification clears it, and the timeout can fire again.
    reply (p, "TOLVO_IP:127.0.0.7");
    p.tick (t + 40'000);
    EXPECT_TRUE (p.link.espOnline.load());
    EXPECT_FALSE (p.link.supervisor.notFoundShown);
    p.tick (t + 75'001);
    EXPECT_TRUE (p.link.supervisor.notFoundShown);
    p.config.espIp = {};
}

TEST_F (Supervisor, ABurstIsWorkedOffOnePerTick)
{
    TolvoAudioProcessor p;

    for (int i = 1; i <= 20; ++i)
        reply (p, "BRIGHT:OK" + std::to_string (10 + i));

    for (int i = 1; i <= 20; ++i)
    {
        p.tick (t + i * 100);
        ASSERT_EQ (p.config.brightness.load(), 10 + i);
    }
}

TEST_F (Supervisor, EveryInstanceHearsEachAnnouncement)
{
    // Lamps announce by broadcast, or to this host alone; either way every instance in the
    // host is kept connected, however many there are (one socket per process hears it).
    for (const char* to : { "127.255.255.255", "127.0.0.1" })
    {
        std::vector<std::unique_ptr<TolvoAudioProcessor>> instances;

        for (int i = 0; i < 3; ++i)
            instances.push_back (std::make_unique<TolvoAudioProcessor>());

        announceFrom ("127.0.0.5", "TOLVO_IP:127.0.0.5 STUDIO:1", to);

        for (auto& p : instances)
            p->tick (t);

        for (auto& p : instances)
        {
            EXPECT_EQ (p->config.espIp, "127.0.0.5") << to;
            EXPECT_TRUE (p->link.espOnline.load()) << to;
            p->config.espIp = {};
        }
    }
}

TEST_F (Supervisor, ALinkComingUpInManyInstancesAsksTheLampOnce)
{
    // The lamp's own settings differ from the plug-in's defaults, so taking them shows.
    lampsim::Options options;
    options.address = "127.0.0.1";
    options.brightness = 70;
    options.mode = 1;
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);

    for (int count : { 1, 30 })
    {
        std::vector<std::unique_ptr<TolvoAudioProcessor>> instances;

        for (int i = 0; i < count; ++i)
            instances.push_back (std::make_unique<TolvoAudioProcessor>());

        // One announcement brings every instance's link up on the same tick.
        lamp->announceNow();
        Strings asked;

        for (std::int64_t now = t; now < t + 1'000; now += 100)
        {
            for (auto& p : instances)
                p->tick (now);

            queriesTo (*lamp, asked);
        }

        EXPECT_EQ (asked, (Strings { "BRIGHT?", "MODE?", "STUDIO?" })) << count << " instances";

        for (auto& p : instances)
        {
            EXPECT_TRUE (p->link.espOnline.load()) << count << " instances";
            EXPECT_EQ (p->config.brightness.load(), 70) << count << " instances";
            EXPECT_EQ (p->config.lampMode.load(), 1) << count << " instances";
            p->config.espIp = {};
        }
    }
}

TEST_F (Supervisor, AnInstanceWhoseAskerIsGoneAsksItself)
{
    lampsim::Options options;
    options.address = "127.0.0.1";
    options.brightness = 70;
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);

    auto asker = std::make_unique<TolvoAudioProcessor>();
    TolvoAudioProcessor waiter;
    lamp->announceNow();
    asker->tick (t);
    waiter.tick (t);

    // The asker is removed before the answers arrive; the lamp's first answers are lost with it.
    asker->config.espIp = {};
    asker.reset();
    lamp->pump (0);
    lamp->clearReceived();
    Strings asked;

    for (std::int64_t now = t + 100; now < t + 5'000; now += 100)
    {
        waiter.tick (now);
        queriesTo (*lamp, asked);
    }

    EXPECT_EQ (asked, (Strings { "BRIGHT?", "MODE?", "STUDIO?" }));
    EXPECT_EQ (waiter.config.brightness.load(), 70);
    waiter.config.espIp = {};
}

TEST_F (Supervisor, AnAnnouncementFloodStaysBounded)
{
    // A host on the network sends announcements as fast as it can (claims for another
    // address, and for another studio), then the lamp announces itself: the flood is read
    // in bounded rounds into a bounded queue, so the lamp's own word is worked off within a
    // few dozen ticks, not after every datagram the socket held.
    TolvoAudioProcessor p;
    test::UdpPeer flooder ("127.0.0.6");

    // As many as the socket's receive buffer holds, so the lamp's own is not dropped there.
    for (int i = 0; i < 150; ++i)
        flooder.sendTo (TolvoAudioProcessor::announcePort, i % 2 == 0 ? "TOLVO_IP:127.0.0.9 STUDIO:1" : "TOLVO_IP:127.0.0.6 STUDIO:2");

    announceFrom ("127.0.0.5", "TOLVO_IP:127.0.0.5 STUDIO:1");

    std::int64_t now = t;
    int ticks = 0;

    while (ticks < 1'000 && p.config.espIp.isEmpty())
    {
        p.tick (now += 100);
        ++ticks;
        ASSERT_NE (p.config.espIp, "127.0.0.9") << "a claim for another address";
    }

    EXPECT_EQ (p.config.espIp, "127.0.0.5");
    EXPECT_LE (ticks, 64);
    p.config.espIp = {};
}

TEST_F (Supervisor, AgesStayRightPastTheOldThirtyTwoBitWrap)
{
    // The clock is 64 bits wide: 2^32 ms (49.7 days of uptime) is an ordinary moment.
    const std::int64_t wrap = std::int64_t (1) << 32;

    {
        TolvoAudioProcessor p;

        reply (p, "TOLVO_IP:127.0.0.7");
        p.tick (wrap - 10'000);
        ASSERT_TRUE (p.link.espOnline.load());

        p.tick (wrap + 25'000);   // 35 s after the lamp was last heard: still up
        EXPECT_TRUE (p.link.espOnline.load());
        p.tick (wrap + 25'001);
        EXPECT_FALSE (p.link.espOnline.load());
        EXPECT_TRUE (p.link.supervisor.notFoundShown);

        // The recording holds across the same point.
        p.transport.lastBlockMs = wrap - 100;
        p.transport.lastRecMs = wrap - 100;
        p.driveLamp (wrap + 299);
        EXPECT_TRUE (p.drive.recActive.load());
        p.transport.lastBlockMs = wrap + 300;
        p.driveLamp (wrap + 300);
        EXPECT_FALSE (p.drive.recActive.load());
        p.config.espIp = {};
    }

    // So does the probe clock (a process of its own: the probe stamp is the voice's).
    test::UdpPeer setupAddress ("192.168.4.1", 4212);
    TolvoAudioProcessor p;
    p.tick (wrap - 1'000);
    EXPECT_EQ (setupAddress.drain(), Strings { "PING" });
    p.tick (wrap + 2'000);
    EXPECT_TRUE (setupAddress.drain().empty());
    p.tick (wrap + 2'001);
    EXPECT_EQ (setupAddress.drain(), Strings { "PING" });
}

TEST_F (Supervisor, AllStudiosFromAProjectSurvivesTheConnectAndStaysConnected)
{
    // The lamp says it is studio 3 and announces itself every 10 s.
    lampsim::Options options;
    options.address = "192.168.4.1";
    options.studio = 3;
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);

    TolvoAudioProcessor p;
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML ("<TolvoState ip=\"\" studio=\"0\"/>"), block);
    p.setStateInformation (block.getData(), (int) block.getSize());
    ASSERT_EQ (p.config.studio.load(), 0);

    std::int64_t now = t;
    std::int64_t connectedAt = -1;
    Strings asked;

    for (; now <= t + 125'000; now += 100)
    {
        if (now % 10'000 == 0)
            lamp->announceNow();

        p.tick (now);
        queriesTo (*lamp, asked);

        if (connectedAt < 0 && p.link.espOnline.load())
            connectedAt = now;

        if (connectedAt >= 0)
        {
            ASSERT_TRUE (p.link.espOnline.load()) << "link lost " << now - connectedAt << " ms after connecting";
        }
    }

    ASSERT_GE (connectedAt, 0);
    EXPECT_LE (connectedAt, t + 5'000 - 1);
    EXPECT_GE (now - connectedAt, 120'000);

    // Nothing to learn about the studio: it is not asked, and a studio reply is ignored.
    EXPECT_EQ (asked, (Strings { "BRIGHT?", "MODE?" }));
    reply (p, "STUDIO:OK 3");
    p.tick (now);
    EXPECT_EQ (p.config.studio.load(), 0);
    EXPECT_EQ (p.config.targetAt (p.config.espIp), (LampTarget { "192.168.4.1", 0, true }));

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    EXPECT_EQ (juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize())->getIntAttribute ("studio", -1), 0);
    p.config.espIp = {};
}

TEST_F (Supervisor, ALampRestartingDuringATakeGetsRecOnTheTickTheLinkComesBack)
{
    lampsim::Options options;
    options.address = "192.168.4.1";
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);

    TolvoAudioProcessor p;
    p.transport.hostPlaying = true;
    std::int64_t now = t;
    Strings states;

    // One tick of a take: the audio thread has just stamped a recording block.
    const auto step = [&]
    {
        p.transport.lastBlockMs = now;
        p.transport.lastRecMs = now;
        const bool wasUp = p.link.espOnline.load();
        p.tick (now);
        states.clear();

        if (lamp != nullptr)
        {
            lamp->pump (0);
            states = lamp->statesOnPort (4300);
            lamp->clearReceived();
        }

        now += 100;
        return ! wasUp && p.link.espOnline.load();
    };

    while (! p.link.espOnline.load() && now < t + 5'000)
        step();

    ASSERT_TRUE (p.link.espOnline.load());

    // The lamp restarts: it stops answering, and the link is lost after 35 s of silence.
    lamp.reset();

    while (p.link.espOnline.load() && now < t + 60'000)
        step();

    ASSERT_FALSE (p.link.espOnline.load());

    // It is back: the next probe finds it, and on that very tick it hears REC.
    lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);
    const auto backFrom = now;
    std::int64_t cameBackAt = -1;

    while (cameBackAt < 0 && now < backFrom + 10'000)
    {
        const auto tickAt = now;
        const bool cameBack = step();

        if (cameBack)
        {
            cameBackAt = tickAt;
            EXPECT_EQ (states, Strings { "REC:1" }) << "on the tick the link came back";
        }
        else
        {
            EXPECT_TRUE (states.empty()) << "before the link came back, " << tickAt - backFrom << " ms after the lamp did";
        }
    }

    EXPECT_GE (cameBackAt, 0) << "the link never came back";
    p.config.espIp = {};
}
