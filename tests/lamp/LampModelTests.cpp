#include "Board.h"
#include "LampModel.h"
#include "StateFile.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tolvolamp;
using lampsim::Light;

namespace
{
    constexpr int configPort = 4212;
    constexpr int64_t t0 = 1'000'000;   // far from 0, which means "never heard"

    Model lampInStudio (int studio, bool allStudios = false)
    {
        Model model;
        model.lamp.address = "127.0.0.1";
        model.lamp.studio = studio;
        model.allStudios = allStudios;
        return model;
    }

    std::string slurp (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    using lamptest::TempFolder;
}

TEST (LampModel, OneDatagramAtATime)
{
    struct Case
    {
        const char* what;
        std::string text;
        int port;
        Light light;                        // studio 2's light afterwards
        std::optional<std::string> reply;
        bool settingsChanged;
        bool heard;
    };

    const std::vector<Case> cases {
        { "record on own port",            "REC:1",    4301, Light::recording, std::nullopt, false, true },
        { "play on own port",              "PLAY:1",   4301, Light::playing,   std::nullopt, false, true },
        { "off on own port",               "REC:0",    4301, Light::off,       std::nullopt, false, true },
        { "another studio's port",         "REC:1",    4300, Light::off,       std::nullopt, false, false },
        { "state on the config port",      "REC:1",    configPort, Light::off, std::nullopt, false, false },
        { "wrong case",                    "rec:1",    4301, Light::off,       std::nullopt, false, false },
        { "trailing space",                "REC:1 ",   4301, Light::off,       std::nullopt, false, false },
        { "zero byte inside",              std::string ("REC:1\0x", 7), 4301, Light::off, std::nullopt, false, false },
        { "garbage",                       "\xff\xfe\x01", 4301, Light::off,   std::nullopt, false, false },
        { "empty",                         "",         4301, Light::off,       std::nullopt, false, false },
        { "brightness on the state port",  "BRIGHT:40", 4301, Light::off,      std::nullopt, true, false },
        { "same brightness again",         "BRIGHT:100", 4301, Light::off,     std::nullopt, false, false },
        { "probe",                         "PING",     configPort, Light::off, "TOLVO_IP:127.0.0.1", false, false },
        { "mode",                          "MODE:1",   configPort, Light::off, "MODE:OK1", true, false },
        { "studio",                        "STUDIO:4", configPort, Light::off, "STUDIO:OK4", true, false },
        { "studio out of range",           "STUDIO:0", configPort, Light::off, std::nullopt, false, false },
        { "Wi-Fi details",                 "CFG:1\nSSID:Booth\nPASS:pw", configPort, Light::off, "CFG:OK", false, false },
        { "half Wi-Fi details",            "CFG:1\nSSID:Booth", configPort, Light::off, "CFG:ERR", false, false },
        { "state port is not a config port", "PING",   4301, Light::off,       std::nullopt, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto model = lampInStudio (2);
        const auto outcome = receive (model, c.text, c.port, configPort, t0, 42);

        EXPECT_EQ (outcome.reply, c.reply);
        EXPECT_EQ (outcome.settingsChanged, c.settingsChanged);
        EXPECT_EQ (outcome.heard, c.heard);
        EXPECT_EQ (model.lights[2].light, c.light);
        EXPECT_EQ (model.lights[2].lastHeardMs, c.heard ? t0 : 0);
        EXPECT_EQ (model.lights[2].arrivedAtUs, c.heard ? 42 : 0);
    }
}

TEST (LampModel, AllStudiosKeepsOneLightPerStudioAndOneStudioModeOnlyItsOwn)
{
    auto all = lampInStudio (1, true);
    auto one = lampInStudio (1, false);

    for (auto* model : { &all, &one })
    {
        receive (*model, "REC:1", 4300, configPort, t0);
        receive (*model, "PLAY:1", 4302, configPort, t0);
        receive (*model, "REC:1", 4304, configPort, t0);
    }

    EXPECT_EQ (viewOf (all, 1, t0).light, Light::recording);
    EXPECT_EQ (viewOf (all, 2, t0).light, Light::off);
    EXPECT_EQ (viewOf (all, 3, t0).light, Light::playing);
    EXPECT_EQ (viewOf (all, 5, t0).light, Light::recording);

    EXPECT_EQ (viewOf (one, 1, t0).light, Light::recording);
    EXPECT_EQ (viewOf (one, 3, t0).light, Light::off);
    EXPECT_EQ (viewOf (one, 5, t0).light, Light::off);

    EXPECT_TRUE (showsStudio (all, 4));
    EXPECT_FALSE (showsStudio (one, 4));
    EXPECT_FALSE (showsStudio (all, 0));
    EXPECT_FALSE (showsStudio (all, 6));
}

TEST (LampModel, StudioChangeMovesTheLampToTheNewStudiosLight)
{
    auto model = lampInStudio (1);
    receive (model, "REC:1", 4300, configPort, t0);
    receive (model, "STUDIO:3", configPort, configPort, t0);

    EXPECT_EQ (model.lamp.studio, 3);
    EXPECT_EQ (receive (model, "REC:1", 4300, configPort, t0 + 1).heard, false);
    EXPECT_EQ (receive (model, "PLAY:1", 4302, configPort, t0 + 2).heard, true);
    EXPECT_EQ (viewOf (model, 3, t0 + 2).light, Light::playing);
}

// Time is stepped by hand: the plug-in repeats its state every 5 s, three missed repeats
// mean its host is gone; an OFF lamp is never expected to hear anything.
TEST (LampModel, NoSignalAfterFifteenSecondsOfSilenceWhileLit)
{
    struct Step
    {
        int64_t at;              // ms after t0
        const char* datagram;    // nullptr: nothing arrives
        Light light;
        bool noSignal;
    };

    const std::vector<Step> steps {
        { 0,      "REC:1",  Light::recording, false },
        { 5000,   "REC:1",  Light::recording, false },
        { 19999,  nullptr,  Light::recording, false },
        { 20000,  nullptr,  Light::recording, true },
        { 60000,  nullptr,  Light::recording, true },    // the state stays, the mark with it
        { 60001,  "REC:1",  Light::recording, false },   // the host is back
        { 61000,  "PLAY:1", Light::playing,   false },
        { 75999,  nullptr,  Light::playing,   false },
        { 76000,  nullptr,  Light::playing,   true },
        { 80000,  "REC:0",  Light::off,       false },
        { 500000, nullptr,  Light::off,       false },   // OFF silence is normal
    };

    auto model = lampInStudio (1);

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.at);

        if (s.datagram != nullptr)
            receive (model, s.datagram, 4300, configPort, t0 + s.at);

        const auto view = viewOf (model, 1, t0 + s.at);
        EXPECT_EQ (view.light, s.light);
        EXPECT_EQ (view.noSignal, s.noSignal);
    }

    // Never heard at all: nothing to miss.
    EXPECT_FALSE (signalLost (StudioLight { Light::recording, 0, 0 }, t0 + 100000));
}

TEST (LampModel, JsonForTheStateEndpointAndTheStream)
{
    auto model = lampInStudio (3);
    receive (model, "BRIGHT:35", configPort, configPort, t0);
    receive (model, "MODE:1", configPort, configPort, t0);
    receive (model, "PLAY:1", 4302, configPort, t0, 1700000000123456);

    EXPECT_EQ (toJson (viewOf (model, 3, t0 + 1500), t0 + 1500),
               R"({"studio":3,"light":"play","brightness":35,"mode":"pulse","noSignal":false,"setupMode":false,"heardAgoMs":1500,"arrivedAtUs":1700000000123456})");

    EXPECT_EQ (toJson (viewOf (lampInStudio (1), 1, t0), t0),
               R"({"studio":1,"light":"off","brightness":100,"mode":"classic","noSignal":false,"setupMode":false,"heardAgoMs":-1,"arrivedAtUs":0})");

    receive (model, "RESET", configPort, configPort, t0);
    EXPECT_NE (toJson (viewOf (model, 3, t0 + 20000), t0 + 20000).find (R"("noSignal":true,"setupMode":true)"), std::string::npos);
}

TEST (LampModel, SavedStateIsReadAsTheDatagramsWouldSetIt)
{
    struct Case
    {
        std::string text;
        int studio, brightness, mode;
    };

    const std::vector<Case> cases {
        { "studio=4\nbrightness=60\nmode=1\n",        4, 60, 1 },
        { "studio = 2\r\nbrightness = 7\r\n",         2, 7, 0 },
        { "brightness=1\n",                           1, 5, 0 },
        { "brightness=1000\n",                        1, 100, 0 },
        { "mode=2\n",                                 1, 100, 0 },
        { "studio=0\nstudio=6\nstudio=-1\n",          1, 100, 0 },
        { "studio=3x\nbrightness=\n",                 1, 100, 0 },
        { "# studio=5\npass=hunter2\nssid=x\n",       1, 100, 0 },
        { "studio",                                   1, 100, 0 },
        { std::string ("studio=5\0brightness=9", 22), 1, 100, 0 },
        { "",                                         1, 100, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        lampsim::LampState lamp;
        applySaved (lamp, c.text);
        EXPECT_EQ (lamp.studio, c.studio);
        EXPECT_EQ (lamp.brightness, c.brightness);
        EXPECT_EQ (lamp.mode, c.mode);
    }

    lampsim::LampState saved;
    saved.studio = 5;
    saved.brightness = 45;
    saved.mode = 1;
    saved.ssid = "Booth Net";

    lampsim::LampState restored;
    applySaved (restored, savedText (saved));
    EXPECT_EQ (restored.studio, 5);
    EXPECT_EQ (restored.brightness, 45);
    EXPECT_EQ (restored.mode, 1);
    EXPECT_EQ (savedText (saved).find ("Booth"), std::string::npos);
}

TEST (LampModel, StateFileLivesInTheUsersFolders)
{
    EXPECT_EQ (defaultStatePath ("/x/state", "/home/a"), "/x/state/tolvo-lamp/state");
    EXPECT_EQ (defaultStatePath ("relative", "/home/a"), "/home/a/.local/state/tolvo-lamp/state");
    EXPECT_EQ (defaultStatePath ("", "/home/a"), "/home/a/.local/state/tolvo-lamp/state");
    EXPECT_EQ (defaultStatePath (nullptr, "/home/a"), "/home/a/.local/state/tolvo-lamp/state");
    EXPECT_EQ (defaultStatePath (nullptr, nullptr), "");
    EXPECT_EQ (defaultStatePath (nullptr, ""), "");
}

TEST (LampStateFile, SavedInOneStepReadableByTheUserOnly)
{
    TempFolder folder;
    const auto path = folder.path + "/a/b/state";

    lampsim::LampState lamp;
    lamp.studio = 2;
    lamp.brightness = 30;
    lamp.mode = 1;
    ASSERT_TRUE (saveState (path, lamp));

    struct stat info {};
    ASSERT_EQ (stat (path.c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    ASSERT_EQ (stat ((folder.path + "/a/b").c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_NE (::access ((path + ".new").c_str(), F_OK), 0);

    lampsim::LampState loaded;
    ASSERT_TRUE (loadState (path, loaded));
    EXPECT_EQ (loaded.studio, 2);
    EXPECT_EQ (loaded.brightness, 30);
    EXPECT_EQ (loaded.mode, 1);
    EXPECT_EQ (slurp (path), savedText (lamp));

    lampsim::LampState untouched;
    EXPECT_FALSE (loadState (folder.path + "/none", untouched));
    EXPECT_EQ (untouched.studio, 1);

    // A folder that cannot be made: the program keeps running on what it has.
    EXPECT_FALSE (saveState (path + "/below-a-file", lamp));
    EXPECT_FALSE (saveState ("", lamp));
}

TEST (LampBoard, VersionsMoveOnlyWhereTheViewChanged)
{
    Board board;
    std::array<View, 6> views {};
    std::array<bool, 6> touched {};

    board.publish (views, touched);
    const auto first = board.latest (2).version;
    EXPECT_GT (first, 0u);

    board.publish (views, touched);
    EXPECT_EQ (board.latest (2).version, first);

    views[2].light = Light::recording;
    board.publish (views, touched);
    EXPECT_EQ (board.latest (2).version, first + 1);
    EXPECT_EQ (board.latest (3).version, first);
    EXPECT_EQ (board.latest (2).view.light, Light::recording);

    Board::Entry entry;
    EXPECT_EQ (board.waitNewer (2, first, std::chrono::milliseconds (0), entry), Board::Wait::changed);
    EXPECT_EQ (entry.view.light, Light::recording);
    EXPECT_EQ (board.waitNewer (3, first, std::chrono::milliseconds (0), entry), Board::Wait::timeout);
}

TEST (LampBoard, CloseWakesAWaitingViewer)
{
    Board board;
    Board::Wait result = Board::Wait::changed;

    std::thread viewer ([&]
    {
        Board::Entry entry;
        result = board.waitNewer (1, 0, std::chrono::hours (1), entry);
    });

    board.close();
    viewer.join();
    EXPECT_EQ (result, Board::Wait::closed);
    EXPECT_TRUE (board.closed());
}

TEST (LampLogic, AnswersRequestsAndNeverAnAnswer)
{
    // What a lamp sends is an answer; what it answers is a request. Were any answer also a
    // request, two lamps (or a lamp and a sender forged to look like one) would talk for ever.
    lampsim::LampState lamp;
    lamp.address = "127.0.0.1";
    const std::vector<std::string> requests { "PING", "BRIGHT?", "MODE?", "STUDIO?", "BRIGHT:50", "MODE:1",
                                              "STUDIO:3", "CFG:1\nSSID:Home\nPASS:secret", "CFG:1\nSSID:\nPASS:x", "CFG:" };
    std::vector<std::string> answers;

    for (const auto& request : requests)
    {
        SCOPED_TRACE (lampsim::describe (request));
        EXPECT_FALSE (lampsim::isAnswer (request));
        const auto answer = lampsim::answerFor (request, lamp, lampsim::Channel::config);
        ASSERT_TRUE (answer.has_value());
        answers.push_back (*answer);
    }

    lamp.failJoin = true;
    answers.push_back (*lampsim::answerFor ("CFG:1\nSSID:Home\nPASS:secret", lamp, lampsim::Channel::config));
    answers.push_back (lampsim::announcementFor (lamp));

    // Answers as other lamps or older firmware might word them, too.
    for (const char* other : { "CFG:OK 192.168.1.20", "CFG:ERR no network", " TOLVO_IP:1.2.3.4", "TOLVO_IP:", "BRIGHT:OK", "STUDIO:OK9" })
        answers.push_back (other);

    const auto before = lamp;

    for (const auto& answer : answers)
    {
        SCOPED_TRACE (answer);
        EXPECT_TRUE (lampsim::isAnswer (answer) || answer.front() == ' ');
        EXPECT_EQ (lampsim::answerFor (answer, lamp, lampsim::Channel::config), std::nullopt);
        EXPECT_EQ (lampsim::answerFor (answer, lamp, lampsim::Channel::state), std::nullopt);
    }

    EXPECT_EQ (lamp.brightness, before.brightness);
    EXPECT_EQ (lamp.mode, before.mode);
    EXPECT_EQ (lamp.studio, before.studio);
    EXPECT_EQ (lamp.ssid, before.ssid);
}

TEST (LampLogic, RepliesPerSenderAreLimitedAndComeBackWithTime)
{
    constexpr uint32_t plugin = 0x7f000001, flooded = 0xc0a80105;
    lampsim::ReplyLimiter limiter ({ 4, 2 }, { 1000, 1000 });

    // A sender gets its burst at once, then the rate.
    int sent = 0;

    for (int i = 0; i < 10; ++i)
        sent += limiter.allow (flooded, 4212, t0) ? 1 : 0;

    EXPECT_EQ (sent, 4);
    EXPECT_FALSE (limiter.allow (flooded, 4212, t0 + 499));
    EXPECT_TRUE (limiter.allow (flooded, 4212, t0 + 500));    // 2 a second: one every 500 ms
    EXPECT_FALSE (limiter.allow (flooded, 4212, t0 + 500));

    // Another sender, even on the same address, is not held up by the first.
    EXPECT_TRUE (limiter.allow (flooded, 5000, t0 + 500));

    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE (limiter.allow (plugin, 50000, t0 + 500)) << i;

    // A clock that steps back gives nothing back.
    EXPECT_FALSE (limiter.allow (flooded, 4212, t0));

    // After a quiet while the full burst is there again, not more.
    sent = 0;

    for (int i = 0; i < 10; ++i)
        sent += limiter.allow (flooded, 4212, t0 + 60'000) ? 1 : 0;

    EXPECT_EQ (sent, 4);
}

TEST (LampLogic, RepliesPerAddressAreLimitedWhateverPortsItClaims)
{
    constexpr uint32_t flooded = 0xc0a80105;
    lampsim::ReplyLimiter limiter ({ 4, 2 }, { 6, 1 });
    int sent = 0;

    for (uint16_t port = 1024; port < 1124; ++port)
        sent += limiter.allow (flooded, port, t0) ? 1 : 0;

    EXPECT_EQ (sent, 6);
    EXPECT_FALSE (limiter.allow (flooded, 2000, t0 + 999));
    EXPECT_TRUE (limiter.allow (flooded, 2000, t0 + 1000));
    EXPECT_TRUE (limiter.allow (0x7f000001, 2000, t0 + 1000));   // another address has its own
}

TEST (LampLogic, DefaultReplyLimitKeepsThePluginsTrafficAndBoundsAFlood)
{
    // The plug-in's own traffic: a probe every 3 s, queries and settings now and then; a
    // user dragging the brightness sends a few a second. None of it may be held.
    lampsim::ReplyLimiter limiter;
    int64_t now = t0;

    for (int second = 0; second < 60; ++second, now += 1000)
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE (limiter.allow (0x7f000001, 40000, now + i * 100)) << second;

    // A flood claiming thousands of sources is still answered at most at the address rate.
    int sent = 0;

    for (int i = 0; i < 10'000; ++i)
        sent += limiter.allow (0xc0a80105, (uint16_t) (1024 + i), now + i / 10) ? 1 : 0;   // 10 s

    const auto& address = lampsim::ReplyLimiter::perAddressDefault;
    EXPECT_LE (sent, address.burst + 10 * address.perSecond);
    EXPECT_GE (sent, address.burst);
}
