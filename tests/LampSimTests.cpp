#include "LampSim.h"
#include "TestSupport.h"
#include "ForgedDatagram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lampsim;

namespace
{
    LampState configuredLamp()
    {
        LampState s;
        s.address = "192.168.4.1";
        s.studio = 2;
        s.brightness = 60;
        s.mode = 1;
        s.setupMode = false;
        s.ssid = "Studio WiFi";
        s.light = Light::playing;
        return s;
    }

    // A datagram whose source is claimed, not real (a raw socket, which the private namespace
    // of scripts/isolated allows): the way an outsider makes one lamp talk to another.
    bool forge (const std::string& text, const char* fromAddress, int fromPort, const char* toAddress, int toPort)
    {
        sockaddr_in from {}, to {};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_port = htons ((uint16_t) fromPort);
        to.sin_port = htons ((uint16_t) toPort);
        inet_pton (AF_INET, fromAddress, &from.sin_addr);
        inet_pton (AF_INET, toAddress, &to.sin_addr);
        return lamptest::forge (text, from, to);
    }

    // Makes the isolation guard refuse, as it does outside scripts/isolated: HOME becomes
    // the real user's home (nothing here writes there).
    struct OutsideIsolation
    {
        test::ScopedVariable home { "HOME", test::passwdHome().c_str() };
    };
}

TEST (LampLogic, ConfigPortAnswersAndSettings)
{
    struct Case
    {
        std::string text;
        std::optional<std::string> reply;
        int brightness, mode, studio;
        std::string ssid;
    };

    const std::vector<Case> cases {
        { "PING",           "TOLVO_IP:192.168.4.1", 60, 1, 2, "Studio WiFi" },
        { "BRIGHT?",        "BRIGHT:OK60",          60, 1, 2, "Studio WiFi" },
        { "MODE?",          "MODE:OK1",             60, 1, 2, "Studio WiFi" },
        { "STUDIO?",        "STUDIO:OK2",           60, 1, 2, "Studio WiFi" },

        { "BRIGHT:42",      "BRIGHT:OK42",          42, 1, 2, "Studio WiFi" },
        { "BRIGHT:4",       "BRIGHT:OK5",            5, 1, 2, "Studio WiFi" },
        { "BRIGHT:-7",      "BRIGHT:OK5",            5, 1, 2, "Studio WiFi" },
        { "BRIGHT:101",     "BRIGHT:OK100",        100, 1, 2, "Studio WiFi" },
        { "BRIGHT:abc",     std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "BRIGHT: 50",     std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "BRIGHT:",        std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "BRIGHT:OK50",    std::nullopt,           60, 1, 2, "Studio WiFi" },

        { "MODE:0",         "MODE:OK0",             60, 0, 2, "Studio WiFi" },
        { "MODE:2",         "MODE:OK0",             60, 0, 2, "Studio WiFi" },
        { "MODE:1",         "MODE:OK1",             60, 1, 2, "Studio WiFi" },
        { "MODE:pulse",     std::nullopt,           60, 1, 2, "Studio WiFi" },

        { "STUDIO:5",       "STUDIO:OK5",           60, 1, 5, "Studio WiFi" },
        { "STUDIO:1",       "STUDIO:OK1",           60, 1, 1, "Studio WiFi" },
        { "STUDIO:0",       std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "STUDIO:6",       std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "STUDIO:x",       std::nullopt,           60, 1, 2, "Studio WiFi" },

        { "CFG:1\nSSID:Home\nPASS:hunter22",          "CFG:OK",  60, 1, 2, "Home" },
        { "CFG:1\nSSID:Open Net\nPASS:",              "CFG:OK",  60, 1, 2, "Open Net" },
        { "CFG:1\nSSID:Odd\nPASS:a\nPASS:b",          "CFG:OK",  60, 1, 2, "Odd" },
        { "CFG:1\r\nSSID:Home\r\nPASS:hunter22",      "CFG:ERR", 60, 1, 2, "Studio WiFi" },
        { "CFG:1\nSSID:\nPASS:hunter22",              "CFG:ERR", 60, 1, 2, "Studio WiFi" },
        { "CFG:1\nPASS:hunter22",                     "CFG:ERR", 60, 1, 2, "Studio WiFi" },
        { "CFG:1\nSSID:Home",                         "CFG:ERR", 60, 1, 2, "Studio WiFi" },

        { "RESET",          std::nullopt,           60, 1, 2, "" },

        // Not configuration: state messages, wrong case, stray bytes, nothing at all.
        { "REC:1",          std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "ping",           std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "PING ",          std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "PING\n",         std::nullopt,           60, 1, 2, "Studio WiFi" },
        { "",               std::nullopt,           60, 1, 2, "Studio WiFi" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (describe (c.text));
        auto state = configuredLamp();

        EXPECT_EQ (answerFor (c.text, state, Channel::config), c.reply);
        EXPECT_EQ (state.brightness, c.brightness);
        EXPECT_EQ (state.mode, c.mode);
        EXPECT_EQ (state.studio, c.studio);
        EXPECT_EQ (state.ssid, c.ssid);
        EXPECT_EQ (state.light, Light::playing);
    }
}

TEST (LampLogic, StatePortNeverAnswersAndOnlyTakesLightsAndSettings)
{
    struct Case
    {
        std::string text;
        Light light;
        int brightness, mode;
    };

    const std::vector<Case> cases {
        { "REC:1",       Light::recording, 60, 1 },
        { "REC:0",       Light::off,       60, 1 },
        { "PLAY:1",      Light::playing,   60, 1 },
        { "PLAY:0",      Light::playing,   60, 1 },
        { "rec:1",       Light::playing,   60, 1 },
        { "REC:1 ",      Light::playing,   60, 1 },
        { "BRIGHT:30",   Light::playing,   30, 1 },
        { "BRIGHT:1",    Light::playing,    5, 1 },
        { "MODE:0",      Light::playing,   60, 0 },
        { "PING",        Light::playing,   60, 1 },
        { "BRIGHT?",     Light::playing,   60, 1 },
        { "STUDIO:4",    Light::playing,   60, 1 },
        { "CFG:1\nSSID:Other\nPASS:x", Light::playing, 60, 1 },
        { "RESET",       Light::playing,   60, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (describe (c.text));
        auto state = configuredLamp();

        EXPECT_EQ (answerFor (c.text, state, Channel::state), std::nullopt);
        EXPECT_EQ (state.light, c.light);
        EXPECT_EQ (state.brightness, c.brightness);
        EXPECT_EQ (state.mode, c.mode);
        EXPECT_EQ (state.studio, 2);
        EXPECT_EQ (state.ssid, "Studio WiFi");
        EXPECT_FALSE (state.setupMode);
    }
}

TEST (LampLogic, JoiningLeavesSetupModeUnlessTheJoinFails)
{
    const std::string join = "CFG:1\nSSID:Home\nPASS:hunter22";

    auto lamp = configuredLamp();
    EXPECT_EQ (answerFor ("RESET", lamp, Channel::config), std::nullopt);
    EXPECT_TRUE (lamp.setupMode);
    EXPECT_EQ (lamp.studio, 2);

    EXPECT_EQ (answerFor (join, lamp, Channel::config), "CFG:OK");
    EXPECT_FALSE (lamp.setupMode);
    EXPECT_EQ (lamp.ssid, "Home");

    auto failing = configuredLamp();
    failing.setupMode = true;
    failing.ssid.clear();
    failing.failJoin = true;

    EXPECT_EQ (answerFor (join, failing, Channel::config), "CFG:ERR");
    EXPECT_TRUE (failing.setupMode);
    EXPECT_EQ (failing.ssid, "");
}

TEST (LampLogic, ParsesJoinRequests)
{
    struct Case
    {
        std::string text;
        std::optional<std::string> ssid, password;
    };

    const std::vector<Case> cases {
        { "CFG:1\nSSID:Home\nPASS:hunter22",     "Home",      "hunter22" },
        { "CFG:1\nSSID:My Net\nPASS:",           "My Net",    "" },
        { "CFG:1\nSSID:Net\nPASS:line\nbreak",   "Net",       "line\nbreak" },
        { "CFG:1\nSSID:a:b\nPASS:c:d",           "a:b",       "c:d" },
        { "CFG:2\nSSID:Home\nPASS:x",            std::nullopt, std::nullopt },
        { "CFG:1\nPASS:x\nSSID:Home",            std::nullopt, std::nullopt },
        { "CFG:1\nSSID:Home\npass:x",            std::nullopt, std::nullopt },
        { "CFG:1",                               std::nullopt, std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (describe (c.text));
        const auto request = parseJoin (c.text);

        ASSERT_EQ (request.has_value(), c.ssid.has_value());

        if (request)
        {
            EXPECT_EQ (request->ssid, *c.ssid);
            EXPECT_EQ (request->password, *c.password);
        }
    }
}

TEST (LampLogic, DescriptionsNeverShowThePassword)
{
    const std::string password = "s3cr3t-pw";

    const std::vector<std::string> joins {
        "CFG:1\nSSID:Home\nPASS:" + password,
        "CFG:1\r\nSSID:Home\r\nPASS:" + password,
        "CFG:1\nPASS:" + password,
        "CFG:" + password,
    };

    for (const auto& text : joins)
    {
        SCOPED_TRACE (text.size());
        EXPECT_EQ (describe (text).find ("s3cr3t"), std::string::npos) << describe (text);
    }

    EXPECT_EQ (describe (joins.front()), "CFG SSID \"Home\" PASS (9 characters)");
}

TEST (LampLogic, DescriptionsArePrintable)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        { "REC:1",                     "REC:1" },
        { "PING\n",                    "PING\\n" },
        { std::string ("A\0B", 3),     "A\\x00B" },
        { "\x7f\xff\\",                "\\x7F\\xFF\\\\" },
        { std::string (200, 'x'),      std::string (120, 'x') + "..." },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (describe (text), expected);
}

TEST (LampLogic, ParsesWholeIntegersOnly)
{
    const std::vector<std::pair<std::string, std::optional<int>>> cases {
        { "0", 0 }, { "42", 42 }, { "-3", -3 }, { "007", 7 },
        { "", std::nullopt }, { "+5", std::nullopt }, { " 5", std::nullopt }, { "5 ", std::nullopt },
        { "5x", std::nullopt }, { "1.5", std::nullopt }, { "99999999999", std::nullopt },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (parseInt (text), expected) << '"' << text << '"';
}

TEST (LampLogic, AnnouncementNamesAddressAndStudio)
{
    auto lamp = configuredLamp();
    EXPECT_EQ (announcementFor (lamp), "TOLVO_IP:192.168.4.1 STUDIO:2");

    answerFor ("STUDIO:4", lamp, Channel::config);
    EXPECT_EQ (announcementFor (lamp), "TOLVO_IP:192.168.4.1 STUDIO:4");
}

TEST (LampSim, AddressesOutsideLoopbackNeedAPrivateNamespace)
{
    struct Case
    {
        bool isolated;
        const char* claim;   // TOLVO_NETNS, which earlier versions trusted; nullptr = unset
        std::string address;
        bool allowed;
    };

    const std::vector<Case> cases {
        { false, nullptr, "127.0.0.1",        true },
        { false, nullptr, "127.255.1.2",      true },
        { false, nullptr, "128.0.0.1",        false },
        { false, nullptr, "192.168.4.1",      false },
        { false, nullptr, "255.255.255.255",  false },
        { false, nullptr, "0.0.0.0",          false },
        { false, nullptr, "localhost",        false },
        { false, nullptr, "",                 false },
        { false, "1",     "192.168.4.1",      false },
        { false, "1",     "255.255.255.255",  false },
        { true,  nullptr, "192.168.4.1",      true },
        { true,  nullptr, "255.255.255.255",  true },
        { true,  nullptr, "127.0.0.1",        true },
        { true,  nullptr, "not.an.address",   false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.isolated ? "isolated " : "outside ") + (c.claim ? c.claim : "unset") + " " + c.address);
        test::ScopedVariable claim ("TOLVO_NETNS", c.claim);
        std::optional<OutsideIsolation> outside;

        if (! c.isolated)
            outside.emplace();

        EXPECT_EQ (addressAllowed (c.address), c.allowed);
    }
}

TEST (LampSim, OpenRefusesBadOptionsWithoutBinding)
{
    OutsideIsolation outside;

    auto with = [] (auto change)
    {
        Options o;
        change (o);
        return o;
    };

    const std::vector<std::pair<Options, std::string>> cases {
        { with ([] (Options& o) { o.address = "192.168.4.1"; }),        "outside 127.0.0.0/8" },
        { with ([] (Options& o) { o.announceTarget = "10.0.0.255"; }),  "outside 127.0.0.0/8" },
        { with ([] (Options& o) { o.address = "lamp.local"; }),         "not an IPv4 address" },
        { with ([] (Options& o) { o.studio = 0; }),                     "studio" },
        { with ([] (Options& o) { o.studio = 6; }),                     "studio" },
        { with ([] (Options& o) { o.configPort = 4302; }),              "config port" },
        { with ([] (Options& o) { o.configPort = 70000; }),             "config port" },
        { with ([] (Options& o) { o.announcePort = 0; }),               "announce port" },
        { with ([] (Options& o) { o.lossRate = 1.5; }),                 "loss rate" },
        { with ([] (Options& o) { o.lossRate = -0.1; }),                "loss rate" },
    };

    for (const auto& [options, problem] : cases)
    {
        SCOPED_TRACE (problem);
        Simulator simulator (options);

        EXPECT_FALSE (simulator.open());
        EXPECT_NE (simulator.lastError().find (problem), std::string::npos) << simulator.lastError();
        EXPECT_EQ (simulator.pump (0), 0);
    }
}

TEST (LampSim, AForgedDatagramBetweenTwoLampsStartsNoConversation)
{
    // Two simulated lamps on loopback; one datagram to A that claims to come from B's
    // configuration port. At most one answer crosses, then both are quiet.
    struct Case
    {
        const char* text;
        size_t answersFromA;
    };

    const std::vector<Case> cases {
        { "CFG:ERR", 0 }, { "CFG:OK", 0 }, { "TOLVO_IP:127.0.0.2 STUDIO:1", 0 }, { "BRIGHT:OK40", 0 },
        { "CFG:", 1 }, { "PING", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (describe (c.text));
        Options a, b;
        a.configPort = b.configPort = 0;
        b.address = "127.0.0.2";
        auto lampA = test::openLamp (a), lampB = test::openLamp (b);
        ASSERT_NE (lampA, nullptr);
        ASSERT_NE (lampB, nullptr);

        ASSERT_TRUE (forge (c.text, "127.0.0.2", lampB->configPort(), "127.0.0.1", lampA->configPort()))
            << "raw sockets need the private namespace";

        // Many rounds each: a conversation would go on in every one of them.
        for (int round = 0; round < 10; ++round)
        {
            lampA->pump (round == 0 ? 2000 : 20);
            lampB->pump (20);
        }

        EXPECT_EQ (lampA->received().size(), 1u);
        EXPECT_EQ (lampB->received().size(), c.answersFromA);
        EXPECT_EQ (lampA->counters().sent, (int) c.answersFromA);
        EXPECT_EQ (lampB->counters().sent, 0);
    }
}
