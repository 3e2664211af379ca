#include "window/StatusTexts.h"
#include "support/TestSupport.h"
#include "protocol/LampProtocol.h"

using Strings = std::vector<std::string>;

// Who may speak for the lamp. Every loopback address is local, so peers bound to
// 127.0.0.x are hosts of their own on one network: the lamp at 127.0.0.9, a host that
// claims to be it at 127.0.0.66, and the setup address 192.168.4.1 (on loopback inside the
// test namespace).
namespace
{
    constexpr const char* lampAddress = "127.0.0.9";
    constexpr const char* otherHost = "127.0.0.66";
    constexpr const char* setupAddress = "192.168.4.1";

    juce::MemoryBlock projectWith (const juce::String& attributes)
    {
        auto xml = juce::parseXML ("<TolvoState " + attributes + "/>");
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*xml, block);
        return block;
    }
}

class LampWord : public ::testing::Test
{
protected:
    test::ScopedCleanSettings cleanSettings;
    const std::int64_t t = test::t0;
};

TEST_F (LampWord, TakenOnlyFromTheLampItself)
{
    enum Socket
    {
        reply,
        announcement
    };

    struct Case
    {
        const char* name;
        const char* from;
        Socket socket;
        std::string text;
        std::int64_t detailsSentAgo;   // < 0: the Wi-Fi details were never sent
        bool heard;                    // the sender counts as the lamp (or the setup address)
        bool online;
        const char* espIpAfter;
        bool statusChanges;
    };

    const std::string studio1 = " STUDIO:1";

    const Case cases[] = {
        { "the lamp announces itself", lampAddress, announcement, "TOLVO_IP:127.0.0.9" + studio1, -1, true, true, lampAddress, true },
        { "another host announces the lamp's address", otherHost, announcement, "TOLVO_IP:127.0.0.9" + studio1, -1, false, false, lampAddress, false },
        { "another host announces a third address", otherHost, announcement, "TOLVO_IP:127.0.0.77" + studio1, -1, false, false, lampAddress, false },
        { "a broadcast address announced", otherHost, announcement, "TOLVO_IP:255.255.255.255" + studio1, -1, false, false, lampAddress, false },
        { "a zero address announced", otherHost, announcement, "TOLVO_IP:0.0.0.0" + studio1, -1, false, false, lampAddress, false },
        { "another host answers a probe", otherHost, reply, "TOLVO_IP:127.0.0.66", -1, false, false, lampAddress, false },
        { "the lamp answers with a new address", lampAddress, reply, "TOLVO_IP:127.0.0.8", -1, true, true, "127.0.0.8", true },
        { "the setup address answers", setupAddress, reply, "TOLVO_IP:127.0.0.8", -1, true, true, "127.0.0.8", true },
        { "the setup address names a multicast address", setupAddress, reply, "TOLVO_IP:239.1.1.1", -1, true, false, lampAddress, false },
        { "another host confirms details never sent", otherHost, reply, "CFG:OK", -1, false, false, lampAddress, false },
        { "the lamp confirms from its new address just after SEND", otherHost, reply, "CFG:OK", 2'000, true, true, otherHost, true },
        { "a confirmation 31 s after SEND", otherHost, reply, "CFG:OK", 31'000, false, false, lampAddress, false },
        { "the lamp confirms from its own address", lampAddress, reply, "CFG:OK", -1, true, true, lampAddress, true },
        { "another host sends a brightness", otherHost, reply, "BRIGHT:OK 40", -1, false, false, lampAddress, false },
        { "the lamp sends a brightness", lampAddress, reply, "BRIGHT:OK 40", -1, true, false, lampAddress, false },
        { "another host sends a studio", otherHost, reply, "STUDIO:OK 3", -1, false, false, lampAddress, false },
        { "another host reports a failed join", otherHost, reply, "CFG:ERR nope", -1, false, false, lampAddress, false },
        { "the lamp reports a failed join from its new address", otherHost, reply, "CFG:ERR nope", 5'000, true, false, lampAddress, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        cleanSettings.startOver();
        TolvoAudioProcessor p;
        p.config.espIp = lampAddress;
        p.link.supervisor.searchStartMs = t;
        const auto statusBefore = p.board.statusText;

        if (c.detailsSentAgo >= 0)
        {
            ASSERT_TRUE (p.link.sendWifiDetails ("Studio", "pw", LampLink::PasswordSource::typedNow, t - c.detailsSentAgo) == LampLink::DetailsOutcome::sent);
        }

        test::UdpPeer sender (c.from);
        ASSERT_TRUE (sender.bound);
        const int port = c.socket == reply ? p.link.sendSocket.getBoundPort() : TolvoAudioProcessor::announcePort;
        ASSERT_TRUE (sender.sendTo (port, c.text));
        p.tick (t);

        EXPECT_EQ (p.voice->heardFrom (c.from, t).ever, c.heard);
        EXPECT_EQ (p.link.espOnline.load(), c.online);
        EXPECT_EQ (p.config.espIp, c.espIpAfter);
        EXPECT_EQ (p.board.statusText != statusBefore, c.statusChanges) << p.board.statusText;
        EXPECT_EQ (p.config.brightness.load(), c.heard && c.text.rfind ("BRIGHT", 0) == 0 ? 40 : 100);
        EXPECT_EQ (p.config.studio.load(), 1);

        if (! c.heard)
        {
            EXPECT_FALSE (appSettings()->containsKey ("ip"));
        }

        p.config.espIp = {};
    }
}

TEST_F (LampWord, OneAnswerPerSend)
{
    TolvoAudioProcessor p;
    p.config.espIp = lampAddress;
    test::UdpPeer impostor (otherHost);

    ASSERT_TRUE (p.link.sendWifiDetails ("Studio", "pw", LampLink::PasswordSource::typedNow, t) == LampLink::DetailsOutcome::sent);
    ASSERT_TRUE (impostor.sendTo (p.link.sendSocket.getBoundPort(), "CFG:OK"));
    p.tick (t + 100);
    EXPECT_EQ (p.config.espIp, otherHost);

    // The window closed with that answer: a second one from a third host is nobody's.
    test::UdpPeer third ("127.0.0.77");
    ASSERT_TRUE (third.sendTo (p.link.sendSocket.getBoundPort(), "CFG:OK"));
    p.tick (t + 200);
    EXPECT_EQ (p.config.espIp, otherHost);
    p.config.espIp = {};
}

TEST_F (LampWord, TheWifiDetailsGoWhereALampWasHeard)
{
    test::UdpPeer setup (setupAddress, 4212);
    test::UdpPeer savedLamp (lampAddress, 4212);
    test::UdpPeer lampAnnouncing (lampAddress);
    ASSERT_TRUE (setup.bound && savedLamp.bound && lampAnnouncing.bound);

    TolvoAudioProcessor p;
    p.config.espIp = lampAddress;   // from the settings file: never heard in this process

    const auto details = LampProtocol::wifiDetailsText ("Studio", "pw").toStdString();

    ASSERT_TRUE (p.link.sendWifiDetails ("Studio", "pw", LampLink::PasswordSource::typedNow, t) == LampLink::DetailsOutcome::sent);
    EXPECT_EQ (setup.drain(), Strings { details });
    EXPECT_EQ (savedLamp.drain(), Strings {});

    // Once the lamp has announced itself from its address, it gets them too.
    ASSERT_TRUE (lampAnnouncing.sendTo (TolvoAudioProcessor::announcePort, "TOLVO_IP:127.0.0.9 STUDIO:1"));
    p.tick (t + 100);
    ASSERT_TRUE (p.link.espOnline.load());
    setup.drain();
    savedLamp.drain();

    ASSERT_TRUE (p.link.sendWifiDetails ("Studio", "pw", LampLink::PasswordSource::typedNow, t + 200) == LampLink::DetailsOutcome::sent);
    EXPECT_EQ (setup.drain(), Strings { details });
    EXPECT_EQ (savedLamp.drain(), Strings { details });
    p.config.espIp = {};
}

TEST_F (LampWord, AddressesThatAreNoLampAreRefusedWhereTheyAreRead)
{
    enum Told
    {
        nothing,
        lampAddressIgnored,
        setupAddressIgnored
    };

    struct Case
    {
        const char* attributes;
        const char* espIp;
        const char* setupIp;
        Told told;
    };

    // The stored Wi-Fi password may go to the setup address: a project may name only a host
    // of a private or link-local network there (or, in the test network, loopback).
    const Case cases[] = {
        { "ip=\"127.0.0.8\" setupIp=\"127.0.0.7\"", "127.0.0.8", "127.0.0.7", nothing },
        { "ip=\"\"", "", setupAddress, nothing },
        { "ip=\"lamp.local\"", "", setupAddress, lampAddressIgnored },
        { "ip=\"255.255.255.255\"", "", setupAddress, lampAddressIgnored },
        { "ip=\" 127.0.0.8\"", "", setupAddress, lampAddressIgnored },
        { "ip=\"010.0.0.1\"", "", setupAddress, lampAddressIgnored },
        { "setupIp=\"10.0.0.7\"", "", "10.0.0.7", nothing },
        { "setupIp=\"172.31.9.1\"", "", "172.31.9.1", nothing },
        { "setupIp=\"192.168.10.1\"", "", "192.168.10.1", nothing },
        { "setupIp=\"169.254.7.1\"", "", "169.254.7.1", nothing },
        { "setupIp=\"203.0.113.5\"", "", setupAddress, setupAddressIgnored },
        { "setupIp=\"172.32.0.1\"", "", setupAddress, setupAddressIgnored },
        { "setupIp=\"8.8.8.8\"", "", setupAddress, setupAddressIgnored },
        { "setupIp=\"192.168.1.255\"", "", setupAddress, setupAddressIgnored },
        { "setupIp=\"10.0.0.0\"", "", setupAddress, setupAddressIgnored },
        { "setupIp=\"0.0.0.0\"", "", setupAddress, setupAddressIgnored },
        { "setupIp=\"224.0.0.251\"", "", setupAddress, setupAddressIgnored },
        { "setupIp=\"\"", "", setupAddress, setupAddressIgnored },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.attributes);
        cleanSettings.startOver();
        TolvoAudioProcessor p;
        const auto block = projectWith (c.attributes);
        p.setStateInformation (block.getData(), (int) block.getSize());

        EXPECT_EQ (p.config.espIp, c.espIp);
        EXPECT_EQ (p.config.setupIp, c.setupIp);
        EXPECT_EQ (p.board.statusText == StatusTexts::projectAddressIgnored(), c.told == lampAddressIgnored);
        EXPECT_EQ (p.board.statusText == StatusTexts::projectSetupAddressIgnored(), c.told == setupAddressIgnored);
        EXPECT_NE (appSettings()->getValue ("ip"), "lamp.local");

        p.config.espIp = {};
    }

    // A settings file edited by hand.
    for (const char* ip : { "lamp.local", "255.255.255.255", "0.1.2.3" })
    {
        SCOPED_TRACE (ip);
        cleanSettings.startOver();
        appSettings()->setValue ("ip", ip);
        appSettings()->flush();

        TolvoAudioProcessor p;
        EXPECT_EQ (p.config.espIp, "");
        EXPECT_EQ (p.board.statusText, StatusTexts::settingsAddressIgnored());
    }
}

//==============================================================================
// Two simulated lamps of studio 1, one in the room and one at the door, both announcing
// themselves; the plug-in drives both.
class TwoLamps : public LampWord
{
protected:
    void SetUp() override
    {
        LampWord::SetUp();

        for (const char* address : { "127.0.0.9", "127.0.0.10" })
        {
            lampsim::Options options;
            options.address = address;
            options.configPort = 4212;
            lamps.push_back (test::openLamp (options));
            ASSERT_NE (lamps.back(), nullptr);
        }
    }

    // Ticks every 100 ms from `from` to `to`, each lamp announcing itself every 2 s, and
    // returns the states each lamp took in, in order.
    void run (TolvoAudioProcessor& p, std::int64_t from, std::int64_t to, const std::function<void (std::int64_t)>& before = {})
    {
        for (auto now = from; now < to; now += 100)
        {
            if ((now - t) % 2'000 == 0)
                for (auto& lamp : lamps)
                    lamp->announceNow();

            if (before)
                before (now);

            p.tick (now);

            for (size_t i = 0; i < lamps.size(); ++i)
            {
                lamps[i]->pump (0);

                for (auto& s : lamps[i]->statesOnPort (4300))
                    states[i].push_back (s);

                lamps[i]->clearReceived();
            }
        }
    }

    std::vector<std::unique_ptr<lampsim::Simulator>> lamps;
    Strings states[2];
};

TEST_F (TwoLamps, BothFollowTheTakeAndNeitherGoesDark)
{
    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.9";

    const auto take = [&p, this] (std::int64_t now)
    {
        p.transport.lastBlockMs = now;
        p.transport.hostPlaying = now >= t + 5'000 && now < t + 30'000;

        if (now >= t + 10'000 && now < t + 25'000)
            p.transport.lastRecMs = now;
    };

    run (p, t, t + 40'000, take);

    // The first keeps the address; the second is driven beside it, and shown.
    EXPECT_EQ (p.config.espIp, "127.0.0.9");
    EXPECT_EQ (p.board.lampCount, 2);
    EXPECT_EQ (appSettings()->getValue ("ip"), "127.0.0.9");

    const auto changes = [] (const Strings& s)
    {
        Strings out;

        for (auto& x : s)
            if (out.empty() || out.back() != x)
                out.push_back (x);

        return out;
    };

    EXPECT_EQ (changes (states[0]), (Strings { "PLAY:1", "REC:1", "PLAY:1", "REC:0" }));
    EXPECT_EQ (changes (states[1]), changes (states[0]));

    // A brightness change reaches both.
    p.config.brightness = 30;
    p.config.brightness.setByUser = true;
    p.config.brightness.pending = true;
    run (p, t + 40'000, t + 40'200);

    for (auto& lamp : lamps)
        EXPECT_EQ (lamp->brightness(), 30);

    p.config.espIp = {};
}

TEST_F (TwoLamps, ALampThatMovesMidTakeLeavesNoLampLit)
{
    TolvoAudioProcessor p;
    lamps.resize (1);   // only the room's lamp, at 127.0.0.9

    const auto recording = [&p] (std::int64_t now)
    {
        p.transport.lastBlockMs = now;
        p.transport.hostPlaying = true;
        p.transport.lastRecMs = now;
    };

    run (p, t, t + 3'000, recording);
    ASSERT_EQ (p.config.espIp, "127.0.0.9");
    ASSERT_EQ (states[0].front(), "REC:1");

    // The lamp gets a new address (its Wi-Fi rejoined) and announces it after 40 s of
    // silence. The old address keeps the take's REC (a lamp whose announcements were lost
    // may still stand there) and hears its OFF when the take ends.
    lampsim::Options moved;
    moved.address = "127.0.0.11";
    lamps[0] = test::openLamp (moved);
    ASSERT_NE (lamps[0], nullptr);
    test::UdpPeer oldAddressListener ("127.0.0.9", 4300);
    ASSERT_TRUE (oldAddressListener.bound);
    states[0].clear();

    for (auto now = t + 3'000; now < t + 43'000; now += 100)
    {
        recording (now);
        p.tick (now);
    }

    oldAddressListener.drain();
    run (p, t + 44'000, t + 50'000, recording);

    EXPECT_EQ (p.config.espIp, "127.0.0.11");
    EXPECT_EQ (states[0].front(), "REC:1");
    const auto duringTake = oldAddressListener.drain();
    EXPECT_FALSE (duringTake.empty());
    EXPECT_EQ (duringTake, Strings (duringTake.size(), "REC:1"));

    const auto stopped = [&p] (std::int64_t now)
    {
        p.transport.lastBlockMs = now;
        p.transport.hostPlaying = false;
    };

    states[0].clear();
    run (p, t + 50'000, t + 51'000, stopped);
    const auto afterTake = oldAddressListener.drain();
    ASSERT_FALSE (states[0].empty() || afterTake.empty());
    EXPECT_EQ (states[0].back(), "REC:0");
    EXPECT_EQ (afterTake.back(), "REC:0");
    p.config.espIp = {};
}

//==============================================================================
TEST_F (LampWord, ALampHeardAgainAfterASilenceOrAWakeHearsTheStateAtOnce)
{
    // A lamp that hears states and announces itself, and answers nothing else.
    test::UdpPeer lamp (lampAddress, 4300);
    test::UdpPeer lampSpeaking (lampAddress);
    ASSERT_TRUE (lamp.bound && lampSpeaking.bound);

    TolvoAudioProcessor p;
    p.config.espIp = lampAddress;
    auto now = t;

    const auto tickFor = [&] (std::int64_t ms, bool playing)
    {
        for (const auto end = now + ms; now < end; now += 100)
        {
            p.transport.lastBlockMs = now;
            p.transport.hostPlaying = playing;
            p.tick (now);
        }

        return lamp.drain();
    };

    const auto speak = [&lampSpeaking]
    {
        return lampSpeaking.sendTo (TolvoAudioProcessor::announcePort, "TOLVO_IP:127.0.0.9 STUDIO:1");
    };

    // The machine sleeps 30 s (the wall clock runs on, the monotonic one does not).
    const auto sleep30s = [&]
    {
        p.voice->step (now, now);
        p.voice->step (now + 10, now + 30'010);
        now += 100;
        return lamp.drain();
    };

    ASSERT_TRUE (speak());
    EXPECT_EQ (tickFor (1'000, true).front(), "PLAY:1");

    // The take ends, and the lamp is silent for 12 s: its OFF is repeated meanwhile.
    EXPECT_EQ (tickFor (12'000, false), (Strings { "REC:0", "REC:0", "REC:0" }));

    // Within the OFF minute, the lamp that speaks again after more than 10 s is told OFF at
    // once, not later; so is every lamp when the machine wakes.
    ASSERT_TRUE (speak());
    EXPECT_EQ (tickFor (100, false), Strings { "REC:0" });
    EXPECT_EQ (sleep30s(), Strings { "REC:0" });

    // Past the minute the lamp is no longer this process's: neither its return nor a wake
    // darkens it, since another machine may light it now.
    tickFor (61'000, false);
    ASSERT_TRUE (speak());
    EXPECT_EQ (tickFor (100, false), Strings {});
    EXPECT_EQ (sleep30s(), Strings {});
    p.config.espIp = {};
}
