#include "LampTestSupport.h"

#include <mutex>
#include <vector>

using namespace lamptest;
using lampsim::Light;

namespace
{
    bool lightIs (const tolvolamp::Board& board, int studio, Light light)
    {
        return board.latest (studio).view.light == light;
    }
}

TEST (LampNode, AnswersAsTheHardwareLampDoesAndPublishesTheLight)
{
    RunningLamp running;
    std::mutex mutex;
    std::vector<lampsim::LampState> saved;
    running.lamp.onSettingsChanged = [&] (const lampsim::LampState& s)
    {
        std::lock_guard<std::mutex> lock (mutex);
        saved.push_back (s);
    };
    ASSERT_TRUE (running.start()) << running.lamp.lastError() << running.web.lastError();

    Udp plugin;
    const int config = running.lamp.configPort();

    EXPECT_EQ (plugin.exchange ("PING", config), "TOLVO_IP:127.0.0.1");
    EXPECT_EQ (plugin.exchange ("BRIGHT?", config), "BRIGHT:OK100");
    EXPECT_EQ (plugin.exchange ("BRIGHT:40", config), "BRIGHT:OK40");
    EXPECT_EQ (plugin.exchange ("MODE:1", config), "MODE:OK1");
    EXPECT_EQ (plugin.exchange ("STUDIO?", config), "STUDIO:OK1");

    {
        std::lock_guard<std::mutex> lock (mutex);
        ASSERT_EQ (saved.size(), 2u);
        EXPECT_EQ (saved[0].brightness, 40);
        EXPECT_EQ (saved[1].mode, 1);
    }

    plugin.send ("REC:1", 4300);
    EXPECT_TRUE (eventually ([&] { return lightIs (running.board, 1, Light::recording); }));
    EXPECT_TRUE (lightIs (running.board, tolvolamp::Board::ownStudio, Light::recording));
    EXPECT_EQ (running.board.latest (1).view.brightness, 40);

    plugin.send ("PLAY:1", 4300);
    EXPECT_TRUE (eventually ([&] { return lightIs (running.board, 1, Light::playing); }));
    plugin.send ("REC:0", 4300);
    EXPECT_TRUE (eventually ([&] { return lightIs (running.board, 1, Light::off); }));

    // The state port never answers.
    plugin.send ("PING", 4300);
    EXPECT_EQ (plugin.receive (200), std::nullopt);
}

TEST (LampNode, StudioChangeMovesTheStatePortAndThePage)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());

    Udp plugin;
    EXPECT_EQ (plugin.exchange ("STUDIO:3", running.lamp.configPort()), "STUDIO:OK3");
    EXPECT_TRUE (eventually ([&] { return running.lamp.statePort() == 4302; }));

    // The old port is closed once the round that took the change ends.
    EXPECT_TRUE (eventually ([&]
    {
        Udp probe (4300);
        return probe.port() == 4300;
    }));

    plugin.send ("REC:1", 4302);
    EXPECT_TRUE (eventually ([&] { return lightIs (running.board, 3, Light::recording); }));
    EXPECT_EQ (running.board.latest (tolvolamp::Board::ownStudio).view.studio, 3);
    EXPECT_EQ (statusOf (running.request (get ("/studio/3"))), 200);
    EXPECT_EQ (statusOf (running.request (get ("/studio/1"))), 404);
}

TEST (LampNode, AllStudiosShowsEachStudioOnItsOwnPage)
{
    auto options = lampOptions();
    options.allStudios = true;
    auto web = webOptions();
    web.allStudios = true;
    RunningLamp running (options, web);
    ASSERT_TRUE (running.start());

    Udp plugin;
    plugin.send ("REC:1", 4301);
    plugin.send ("PLAY:1", 4304);
    EXPECT_TRUE (eventually ([&] { return lightIs (running.board, 2, Light::recording) && lightIs (running.board, 5, Light::playing); }));

    const auto two = running.request (get ("/studio/2/state"));
    const auto five = running.request (get ("/studio/5/state"));
    EXPECT_NE (two.find (R"("studio":2,"light":"rec")"), std::string::npos) << two;
    EXPECT_NE (five.find (R"("studio":5,"light":"play")"), std::string::npos) << five;
    EXPECT_NE (running.request (get ("/studio/3/state")).find (R"("light":"off")"), std::string::npos);
}

TEST (LampNode, AnnouncesItselfWithItsStudio)
{
    Udp listener;
    auto options = lampOptions();
    options.studio = 4;
    options.announceIntervalMs = 50;
    options.announcePort = listener.port();
    RunningLamp running (options);
    ASSERT_TRUE (running.start());

    const auto first = listener.receive (2000);
    const auto second = listener.receive (2000);
    EXPECT_EQ (first, "TOLVO_IP:127.0.0.1 STUDIO:4");
    EXPECT_EQ (second, first);
}

TEST (LampNode, RefusesWhatItCannotBe)
{
    struct Case
    {
        const char* what;
        tolvolamp::NodeOptions options;
    };

    auto base = lampOptions();
    std::vector<Case> cases;
    cases.push_back ({ "a name, not an address", base });
    cases.back().options.address = "localhost";
    cases.push_back ({ "announce target not an address", base });
    cases.back().options.announceTarget = "255.255.255.256";
    cases.push_back ({ "config port on a state port", base });
    cases.back().options.configPort = 4302;
    cases.push_back ({ "an address this machine does not have", base });
    cases.back().options.address = "10.99.99.99";

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        tolvolamp::Board board;
        tolvolamp::LampNode lamp (c.options, board);
        EXPECT_FALSE (lamp.open());
        EXPECT_FALSE (lamp.lastError().empty());
    }

    // Two lamps cannot stand on the same port of the same address.
    tolvolamp::Board board;
    tolvolamp::LampNode first (base, board), second (base, board);
    ASSERT_TRUE (first.open());
    EXPECT_FALSE (second.open());
}
