#include "support/TestSupport.h"

#include <iostream>
#include <sstream>

using State = TolvoAudioProcessor::LampState;
using Strings = std::vector<std::string>;

namespace
{
    std::unique_ptr<lampsim::Simulator> lampOnAllPorts()
    {
        lampsim::Options options;
        options.configPort = 0;
        options.allStudios = true;
        return test::openLamp (options);
    }

    // What arrived on each of the five lamp ports, in port order.
    std::vector<Strings> statesPerPort (lampsim::Simulator& lamp)
    {
        lamp.pump (0);
        std::vector<Strings> result;

        for (int port = 4300; port <= 4304; ++port)
            result.push_back (lamp.statesOnPort (port));

        return result;
    }
}

TEST (LampSend, StudioChoosesThePorts)
{
    auto lamp = lampOnAllPorts();
    ASSERT_NE (lamp, nullptr);

    struct Case
    {
        int studio;
        State state;
        std::vector<Strings> expected;
    };

    const Case cases[] = {
        { 0, State::Rec, { { "REC:1" }, { "REC:1" }, { "REC:1" }, { "REC:1" }, { "REC:1" } } },
        { 2, State::Play, { {}, { "PLAY:1" }, {}, {}, {} } },
        { 5, State::Off, { {}, {}, {}, {}, { "REC:0" } } },
    };

    // Each case at a time of its own, a minute and more after the one before: the voice is
    // the process's, and a lamp it darkened is left alone after a minute of OFF.
    std::int64_t now = test::t0;

    for (const auto& c : cases)
    {
        now += 1'000'000;
        TolvoAudioProcessor p;
        p.config.espIp = "127.0.0.1";
        p.config.studio = c.studio;
        p.config.espPort = 4299 + c.studio;

        // Rec by the manual switch, Play by the host's transport, Off as a take ends.
        const auto driveAt = [&] (std::int64_t at)
        {
            p.transport.lastBlockMs = at;
            p.driveLamp (at);
        };

        if (c.state == State::Play)
            p.transport.hostPlaying = true;
        else
            p.manualParam->setValueNotifyingHost (1.0f);

        driveAt (now);

        if (c.state == State::Off)
        {
            lamp->pump (0);
            lamp->clearReceived();
            p.manualParam->setValueNotifyingHost (0.0f);
            driveAt (now + 100);
        }

        EXPECT_EQ (statesPerPort (*lamp), c.expected) << "studio " << c.studio;
        EXPECT_EQ (p.drive.lastSentState, c.state);

        // Dark before the instance leaves, so no farewell reaches the next case.
        p.transport.hostPlaying = false;
        p.manualParam->setValueNotifyingHost (0.0f);
        driveAt (now + 200);
        lamp->pump (0);
        lamp->clearReceived();
    }
}

TEST (LampSend, BlankAddressSendsNothingButRemembersTheState)
{
    auto lamp = lampOnAllPorts();
    ASSERT_NE (lamp, nullptr);

    for (const char* address : { "", "   " })
    {
        TolvoAudioProcessor p;
        p.config.espIp = address;
        p.config.studio = 0;
        p.manualParam->setValueNotifyingHost (1.0f);
        p.transport.lastBlockMs = test::t0;
        p.driveLamp (test::t0);

        EXPECT_EQ (p.drive.lastSentState, State::Rec);
        EXPECT_EQ (p.link.sendTo (address, 4300, "REC:1"), 0);
    }

    lamp->pump (0);
    EXPECT_TRUE (lamp->received().empty());
}

TEST (LampSend, PortBelowOneIsSkipped)
{
    TolvoAudioProcessor p;
    EXPECT_EQ (p.link.sendTo ("127.0.0.1", 0, "PING"), 0);
    EXPECT_EQ (p.link.sendTo ("127.0.0.1", -4, "PING"), 0);
    EXPECT_EQ (p.link.sendTo ("127.0.0.1", 4300, "PING"), 4);
}

TEST (LampSend, RestoredPortsOutsideTheRangeSendNothing)
{
    // A port beyond 65535 would wrap around (70000 lands on 4464, 69748 on the lamp's own
    // configuration port 4212); 0 is no port. Each is skipped before the framework's socket
    // sees it (whose assertion a debug build would log). The lamp's state port follows the
    // studio after a restore, so a project's odd "port" never reaches the wire; its
    // "setupPort" is taken as it is and must be skipped by the sending rule.
    test::ScopedCleanSettings cleanSettings;
    lampsim::Options options;
    options.configPort = 4212;
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);
    test::UdpPeer wrapped ("127.0.0.1", 70000 - 65536);
    ASSERT_TRUE (wrapped.bound);

    struct Case
    {
        int port, setupPort;
    };

    const Case cases[] = { { 70000, 70000 }, { 4300 + 65536, 4212 + 65536 }, { 0, 0 }, { 65536, 65536 }, { -1, -1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("port " + std::to_string (c.port) + ", setupPort " + std::to_string (c.setupPort));
        std::ostringstream log;
        auto* const oldLog = std::cerr.rdbuf (log.rdbuf());

        {
            TolvoAudioProcessor p;
            juce::XmlElement state ("TolvoState");
            state.setAttribute ("ip", "127.0.0.1");
            state.setAttribute ("port", c.port);
            state.setAttribute ("setupIp", "127.0.0.1");
            state.setAttribute ("setupPort", c.setupPort);
            juce::MemoryBlock block;
            juce::AudioProcessor::copyXmlToBinary (state, block);
            p.setStateInformation (block.getData(), (int) block.getSize());
            EXPECT_EQ (p.config.espPort, 4300);
            EXPECT_EQ (p.config.setupPort, c.setupPort);

            // A probe, a push to the configuration port, the lamp states, then the removal.
            p.config.brightness = 60;
            p.config.brightness.pending = true;
            p.transport.hostPlaying = true;
            p.transport.lastBlockMs = test::t0;
            p.transport.lastRecMs = test::t0;
            p.tick (test::t0);

            // The sending rule itself, for the lamp port a project could name.
            EXPECT_EQ (p.link.sendTo ("127.0.0.1", c.port, "REC:1"), 0);
        }

        std::cerr.rdbuf (oldLog);
        EXPECT_EQ (log.str().find ("JUCE Assertion failure"), std::string::npos) << log.str();

        lamp->pump (0);
        Strings onConfigPort;

        for (const auto& r : lamp->received())
            if (r.localPort == 4212)
                onConfigPort.push_back (r.text);

        EXPECT_EQ (onConfigPort, Strings {});
        EXPECT_EQ (wrapped.drain(), Strings {});
        lamp->clearReceived();
    }
}

TEST (LampSend, RemovingThePluginSendsOffOnce)
{
    auto lamp = lampOnAllPorts();
    ASSERT_NE (lamp, nullptr);

    {
        TolvoAudioProcessor p;
        p.config.espIp = "127.0.0.1";
        p.transport.lastBlockMs = test::t0;
        p.transport.lastRecMs = test::t0;
        p.driveLamp (test::t0);
    }

    EXPECT_EQ (statesPerPort (*lamp)[0], (Strings { "REC:1", "REC:0" }));
}

TEST (LampSend, ConfigurationMessagesGoToSetupAndLampAddresses)
{
    lampsim::Options setupOptions;
    setupOptions.address = "127.0.0.2";
    setupOptions.configPort = 0;
    auto setupLamp = test::openLamp (setupOptions);
    ASSERT_NE (setupLamp, nullptr);

    lampsim::Options lampOptions;
    lampOptions.address = "127.0.0.3";
    lampOptions.configPort = setupLamp->configPort();
    auto lamp = test::openLamp (lampOptions);
    ASSERT_NE (lamp, nullptr);

    TolvoAudioProcessor p;
    p.config.setupIp = "127.0.0.2";
    p.config.setupPort = setupLamp->configPort();

    struct Case
    {
        const char* espIp;
        bool toSetup, toLamp;
    };

    // The lamp's own address is used only when it is set and differs from the setup address.
    const Case cases[] = {
        { "", true, false },
        { "127.0.0.3", true, true },
        { "127.0.0.2", true, false },
    };

    for (const auto& c : cases)
    {
        p.config.espIp = c.espIp;
        EXPECT_TRUE (p.link.sendToSetupAndLamp ("STUDIO?"));

        setupLamp->pump (0);
        lamp->pump (0);
        EXPECT_EQ (test::texts (setupLamp->received()), c.toSetup ? Strings { "STUDIO?" } : Strings {}) << c.espIp;
        EXPECT_EQ (test::texts (lamp->received()), c.toLamp ? Strings { "STUDIO?" } : Strings {}) << c.espIp;
        setupLamp->clearReceived();
        lamp->clearReceived();
    }

    p.config.setupPort = 0;
    EXPECT_FALSE (p.link.sendToSetupAndLamp ("RESET"));
    p.config.espIp = {};
}
