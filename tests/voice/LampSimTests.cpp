#include "Addresses.h"
#include "LampSim.h"
#include "support/TestSupport.h"
#include "support/ForgedDatagram.h"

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
        { false, nullptr, "127.0.0.1", true },
        { false, nullptr, "127.255.1.2", true },
        { false, nullptr, "128.0.0.1", false },
        { false, nullptr, "192.168.4.1", false },
        { false, nullptr, "255.255.255.255", false },
        { false, nullptr, "0.0.0.0", false },
        { false, nullptr, "localhost", false },
        { false, nullptr, "", false },
        { false, "1", "192.168.4.1", false },
        { false, "1", "255.255.255.255", false },
        { true, nullptr, "192.168.4.1", true },
        { true, nullptr, "255.255.255.255", true },
        { true, nullptr, "127.0.0.1", true },
        { true, nullptr, "not.an.address", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.isolated ? "isolated " : "outside ") + (c.claim ? c.claim : "unset") + " " + c.address);
        test::ScopedVariable claim ("TOLVO_NETNS", c.claim);
        std::optional<OutsideIsolation> outside;

        if (! c.isolated)
            outside.emplace();

        EXPECT_EQ (lampcore::addressPermitted (c.address, false), c.allowed);

        // On a studio network the user asked for, where a lamp stands is the user's choice.
        in_addr parsed {};
        EXPECT_EQ (lampcore::addressPermitted (c.address, true), inet_pton (AF_INET, c.address.c_str(), &parsed) == 1);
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
        { with ([] (Options& o)
                {
                    o.address = "192.168.4.1";
                }),
          "outside 127.0.0.0/8" },
        { with ([] (Options& o)
                {
                    o.announceTarget = "10.0.0.255";
                }),
          "outside 127.0.0.0/8" },
        { with ([] (Options& o)
                {
                    o.address = "lamp.local";
                }),
          "not an IPv4 address" },
        { with ([] (Options& o)
                {
                    o.studio = 0;
                }),
          "studio" },
        { with ([] (Options& o)
                {
                    o.studio = 6;
                }),
          "studio" },
        { with ([] (Options& o)
                {
                    o.configPort = 4302;
                }),
          "config port" },
        { with ([] (Options& o)
                {
                    o.configPort = 70000;
                }),
          "config port" },
        { with ([] (Options& o)
                {
                    o.announcePort = 0;
                }),
          "announce port" },
        { with ([] (Options& o)
                {
                    o.lossRate = 1.5;
                }),
          "loss rate" },
        { with ([] (Options& o)
                {
                    o.lossRate = -0.1;
                }),
          "loss rate" },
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
        { "CFG:ERR", 0 },
        { "CFG:OK", 0 },
        { "TOLVO_IP:127.0.0.2 STUDIO:1", 0 },
        { "BRIGHT:OK40", 0 },
        { "CFG:", 1 },
        { "PING", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (lampcore::describe (c.text));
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

TEST (LampSim, AStudioMoveRebindsTheStatePortOrKeepsTheOldOne)
{
    Options options;
    options.configPort = 0;
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);
    test::UdpPeer plugin;
    ASSERT_TRUE (plugin.bound);

    // Every answer to a datagram is queued for the plug-in once the lamp has pumped it.
    const auto send = [&] (const std::string& text, int port)
    {
        EXPECT_TRUE (plugin.sendTo (port, text));
        EXPECT_EQ (lamp->pump (2000), 1) << text;
        return plugin.drain();
    };

    using Answers = std::vector<std::string>;

    // A move goes through: the new port listens before the answer leaves, the old one is let go.
    EXPECT_EQ (send ("STUDIO:3", lamp->configPort()), Answers { "STUDIO:OK3" });
    EXPECT_EQ (lamp->studio(), 3);
    EXPECT_EQ (lamp->statePort(), 4302);
    EXPECT_TRUE (test::UdpPeer ("127.0.0.1", 4300).bound) << "studio 1's port is still held";

    EXPECT_EQ (send ("REC:1", 4302), Answers {});
    EXPECT_EQ (lamp->light(), lampcore::Light::recording);
    EXPECT_EQ (lamp->statesOnPort (4302), Answers { "REC:1" });

    {
        // Another program holds studio 5's port: the lamp stays in studio 3, says why and
        // acknowledges nothing, as the software lamp does.
        test::UdpPeer squatter ("127.0.0.1", 4304);
        ASSERT_TRUE (squatter.bound);

        EXPECT_EQ (send ("STUDIO:5", lamp->configPort()), Answers {}) << "a move that did not happen was acknowledged";
        EXPECT_EQ (lamp->studio(), 3);
        EXPECT_EQ (lamp->statePort(), 4302);

        for (const auto& said : { lamp->lastError(), lamp->received().back().note })
        {
            EXPECT_NE (said.find ("studio 5 refused, staying in studio 3"), std::string::npos) << said;
            EXPECT_NE (said.find ("4304"), std::string::npos) << said;
        }

        EXPECT_EQ (lamp->received().back().reply, "");
        EXPECT_EQ (send ("STUDIO?", lamp->configPort()), Answers { "STUDIO:OK3" });

        // Still hearing its studio.
        EXPECT_EQ (send ("PLAY:1", 4302), Answers {});
        EXPECT_EQ (lamp->light(), lampcore::Light::playing);
    }

    // Once the port is free the same move goes through.
    EXPECT_EQ (send ("STUDIO:5", lamp->configPort()), Answers { "STUDIO:OK5" });
    EXPECT_EQ (lamp->statePort(), 4304);
    EXPECT_EQ (send ("REC:0", 4304), Answers {});
    EXPECT_EQ (lamp->light(), lampcore::Light::off);
    EXPECT_TRUE (test::UdpPeer ("127.0.0.1", 4302).bound) << "studio 3's port is still held";
}

TEST (LampSim, TheProgramRefusesAnAddressThatIsNotOneHostAsTheSoftwareLampDoes)
{
    // Inside the private namespace every address may be used; what it is still counts, for
    // lamp-sim as for tolvo-lamp on a studio network.
    struct Case
    {
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;   // how its output begins
    };

    const std::vector<Case> cases {
        { { "--address", "0.0.0.0" }, 2, "lamp-sim: --address refused: 0.0.0.0 is not one address" },
        { { "--address", "0.1.2.3" }, 2, "lamp-sim: --address refused: 0.1.2.3 is not one address" },
        { { "--address", "224.0.0.1" }, 2, "lamp-sim: --address refused: 224.0.0.1 is a multicast address" },
        { { "--address", "240.1.2.3" }, 2, "lamp-sim: --address refused: 240.1.2.3 is a reserved address" },
        { { "--address", "255.255.255.255" }, 2, "lamp-sim: --address refused: 255.255.255.255 is the broadcast address" },
        { { "--address", "lamp.local" }, 2, "lamp-sim: --address refused: lamp.local is not an IPv4 address" },
        { { "--announce-target", "0.0.0.0" }, 2, "lamp-sim: --announce-target refused: 0.0.0.0 is not one address" },
        { { "--announce-target", "239.1.1.1" }, 2, "lamp-sim: --announce-target refused: 239.1.1.1 is a multicast address" },
        { { "--address", "192.168.4.1", "--announce-target", "255.255.255.255" }, 0, "lamp-sim ready on 192.168.4.1: config port 4391" },
    };

    for (const auto& c : cases)
    {
        std::vector<std::string> argv { TOLVO_LAMP_SIM_PROGRAM, "--config-port", "4391", "--studio", "5", "--duration", "0.1", "--no-color" };
        argv.insert (argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE (c.arguments.back());

        const auto outcome = test::runProgram (argv);
        EXPECT_EQ (outcome.exitCode, c.exitCode) << outcome.output;
        EXPECT_EQ (outcome.output.rfind (c.says, 0), 0u) << outcome.output;
    }
}
