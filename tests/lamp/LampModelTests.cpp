/*
 * Feeds a lamp model hand-written datagrams at hand-picked times and checks what comes out, so
 * timeouts of seconds or minutes are tested without sleeping. Text goes into receive with its
 * arrival port and a time in milliseconds; viewOf then works out what a page would see at a given
 * moment, and toJson turns that view into text. Views are also published to a Board, which numbers
 * each studio's versions so that viewers can wait for a newer one. The remaining tests cover the
 * saved settings, first as text and then as a file in a temporary folder. Each test builds its own
 * model or board, but steps within a test build on one another.
 */
#include "Board.h"
#include "LampModel.h"
#include "StateFile.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tolvolamp;
using lampcore::Light;

namespace
{
    // Passed to receive beside the arrival port, so a datagram counts as configuration when the
    // two are equal. State ports follow the studio number as 4299 + n: 4300 is studio 1, 4301
    // studio 2, 4304 studio 5.
    constexpr int configPort = 4212;
    constexpr int64_t t0 = 1'000'000;   // far from 0, which means "never heard"

    // The address matters to the PING case, whose reply has to carry it back as
    // TOLVO_IP:127.0.0.1. Brightness and mode stay at their defaults, 100 and 0, which later
    // expectations rely on.
    Model lampInStudio (int studio, bool allStudios = false)
    {
        Model model;
        model.lamp.address = "127.0.0.1";
        model.lamp.studio = studio;
        model.allStudios = allStudios;
        return model;
    }

    // Binary mode keeps the bytes as they are on disk, so the result can be compared exactly with
    // savedText. A file that cannot be opened gives an empty string.
    std::string slurp (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    using lamptest::TempFolder;
}

// Every case starts from a fresh model for studio 2, whose own state port is 4301. A datagram that
// is not accepted must leave no trace: no reply, no settings change, no heard time.
TEST (LampModel, OneDatagramAtATime)
{
    struct Case
    {
        const char* what;
        // A std::string rather than a C string, so that the case with a zero byte inside keeps its
        // full length of 7.
        std::string text;
        int port;
        Light light;   // studio 2's light afterwards
        // nullopt means that nothing may be sent back, which differs from an empty reply.
        std::optional<std::string> reply;
        // True when a value really moved: BRIGHT:40 changes the default 100, BRIGHT:100 does not.
        bool settingsChanged;
        // Set by a state datagram for the lamp's own studio; settings and probes do not count as
        // hearing the host.
        bool heard;
    };

    // Matching is exact: lower case, a trailing space or a zero byte turns REC:1 into something
    // ignored. Brightness is taken on the state port too, while PING gets its answer on the config
    // port alone. An out-of-range studio is dropped in silence, but incomplete Wi-Fi details are
    // answered with CFG:ERR.
    const std::vector<Case> cases {
        { "record on own port", "REC:1", 4301, Light::recording, std::nullopt, false, true },
        { "play on own port", "PLAY:1", 4301, Light::playing, std::nullopt, false, true },
        { "off on own port", "REC:0", 4301, Light::off, std::nullopt, false, true },
        { "another studio's port", "REC:1", 4300, Light::off, std::nullopt, false, false },
        { "state on the config port", "REC:1", configPort, Light::off, std::nullopt, false, false },
        { "wrong case", "rec:1", 4301, Light::off, std::nullopt, false, false },
        { "trailing space", "REC:1 ", 4301, Light::off, std::nullopt, false, false },
        { "zero byte inside", std::string ("REC:1\0x", 7), 4301, Light::off, std::nullopt, false, false },
        { "garbage", "\xff\xfe\x01", 4301, Light::off, std::nullopt, false, false },
        { "empty", "", 4301, Light::off, std::nullopt, false, false },
        { "brightness on the state port", "BRIGHT:40", 4301, Light::off, std::nullopt, true, false },
        { "same brightness again", "BRIGHT:100", 4301, Light::off, std::nullopt, false, false },
        { "probe", "PING", configPort, Light::off, "TOLVO_IP:127.0.0.1", false, false },
        { "mode", "MODE:1", configPort, Light::off, "MODE:OK1", true, false },
        { "studio", "STUDIO:4", configPort, Light::off, "STUDIO:OK4", true, false },
        { "studio out of range", "STUDIO:0", configPort, Light::off, std::nullopt, false, false },
        { "Wi-Fi details", "CFG:1\nSSID:Booth\nPASS:pw", configPort, Light::off, "CFG:OK", false, false },
        { "half Wi-Fi details", "CFG:1\nSSID:Booth", configPort, Light::off, "CFG:ERR", false, false },
        { "state port is not a config port", "PING", 4301, Light::off, std::nullopt, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto model = lampInStudio (2);
        const auto outcome = receive (model, c.text, c.port, configPort, t0);

        EXPECT_EQ (outcome.reply, c.reply);
        EXPECT_EQ (outcome.settingsChanged, c.settingsChanged);
        EXPECT_EQ (outcome.heard, c.heard);
        EXPECT_EQ (model.lights[2].light, c.light);
        // Zero stands for never heard, so t0 has to differ from it for this check to tell the two
        // apart.
        EXPECT_EQ (model.lights[2].lastHeardMs, c.heard ? t0 : 0);
    }
}

// Both models get the same three datagrams, for studios 1, 3 and 5, and differ only in allStudios.
// The one-studio model must keep studio 1's light and drop the other two.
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
    // Studio 2 was sent nothing; a light that was never heard still reads as off here, and toJson
    // is what reports it as unknown.
    EXPECT_EQ (viewOf (all, 2, t0).light, Light::off);
    EXPECT_EQ (viewOf (all, 3, t0).light, Light::playing);
    EXPECT_EQ (viewOf (all, 5, t0).light, Light::recording);

    EXPECT_EQ (viewOf (one, 1, t0).light, Light::recording);
    EXPECT_EQ (viewOf (one, 3, t0).light, Light::off);
    EXPECT_EQ (viewOf (one, 5, t0).light, Light::off);

    // Studios run from 1 to 5, so 0 and 6 are refused even by a lamp that shows all of them.
    EXPECT_TRUE (showsStudio (all, 4));
    EXPECT_FALSE (showsStudio (one, 4));
    EXPECT_FALSE (showsStudio (all, 0));
    EXPECT_FALSE (showsStudio (all, 6));
}

// After STUDIO:3 the lamp must listen to port 4302 and be deaf to 4300, although 4300 was its own
// port a moment earlier.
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
        int64_t at;             // ms after t0
        const char* datagram;   // nullptr: nothing arrives
        Light light;
        bool noSignal;
    };

    // The limit is inclusive and counts from the last datagram: heard at 5000, the mark is absent
    // at 19999 and present at 20000. The PLAY:1 at 61000 restarts the count, which then runs out
    // at 76000.
    const std::vector<Step> steps {
        { 0, "REC:1", Light::recording, false },
        { 5000, "REC:1", Light::recording, false },
        { 19999, nullptr, Light::recording, false },
        { 20000, nullptr, Light::recording, true },
        { 60000, nullptr, Light::recording, true },    // the state stays, the mark with it
        { 60001, "REC:1", Light::recording, false },   // the host is back
        { 61000, "PLAY:1", Light::playing, false },
        { 75999, nullptr, Light::playing, false },
        { 76000, nullptr, Light::playing, true },
        { 80000, "REC:0", Light::off, false },
        { 500000, nullptr, Light::off, false },   // OFF silence is normal
    };

    // One model is carried through all the steps, so their order matters and each time must not be
    // earlier than the one before.
    auto model = lampInStudio (1);

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.at);

        if (s.datagram != nullptr)
            receive (model, s.datagram, 4300, configPort, t0 + s.at);

        // The view is taken even when nothing arrived: passing time alone has to raise the mark,
        // with no event to trigger it.
        const auto view = viewOf (model, 1, t0 + s.at);
        EXPECT_EQ (view.light, s.light);
        EXPECT_EQ (view.noSignal, s.noSignal);
    }

    // Never heard at all: nothing to miss.
    EXPECT_FALSE (signalLost (StudioLight { Light::recording, 0 }, t0 + 100000));
}

// What the lamp's own page is told, step by step: a lamp never claims "off" before it has
// heard its studio, a move leaves no light of another time behind, and a light whose host
// went silent a minute into NO SIGNAL is shown neutral (stale), not in colour.
TEST (LampModel, ALightTimelineFromStartThroughMovesToSilence)
{
    struct Step
    {
        const char* what;
        int64_t at;             // ms after t0
        const char* datagram;   // nullptr: nothing arrives
        int port;
        // Searched for as a substring, so a step can leave out fields it does not care about, but
        // those it names must be adjacent and in this order.
        const char* json;   // the part of the page's state that must read so
    };

    // After PLAY:1 at 201000 the signal counts as lost 15000 ms later, at 216000, and the light as
    // stale another 60000 ms later, at 276000. The return to studio 1 at 4000 must read unknown
    // although REC:1 was heard there at 1000. An off light gets neither mark, even after an hour.
    const std::vector<Step> steps {
        { "started, nothing heard", 0, nullptr, 0, R"({"studio":1,"light":"unknown","brightness":100,"mode":"classic","noSignal":false,"stale":false,)" },
        { "a take in studio 1", 1000, "REC:1", 4300, R"({"studio":1,"light":"rec",)" },
        { "moved to studio 2", 2000, "STUDIO:2", configPort, R"({"studio":2,"light":"unknown",)" },
        { "studio 2 records", 3000, "REC:1", 4301, R"({"studio":2,"light":"rec",)" },
        { "moved back to studio 1", 4000, "STUDIO:1", configPort, R"({"studio":1,"light":"unknown","brightness":100,"mode":"classic","noSignal":false,)" },
        { "long after, still nothing from studio 1", 200000, nullptr, 0, R"({"studio":1,"light":"unknown","brightness":100,"mode":"classic","noSignal":false,"stale":false,)" },
        { "studio 1 plays", 201000, "PLAY:1", 4300, R"({"studio":1,"light":"play","brightness":100,"mode":"classic","noSignal":false,"stale":false,)" },
        { "its host went silent", 216000, nullptr, 0, R"("light":"play","brightness":100,"mode":"classic","noSignal":true,"stale":false,)" },
        { "a minute of NO SIGNAL, less a moment", 275999, nullptr, 0, R"("light":"play","brightness":100,"mode":"classic","noSignal":true,"stale":false,)" },
        { "a minute of NO SIGNAL", 276000, nullptr, 0, R"("light":"play","brightness":100,"mode":"classic","noSignal":true,"stale":true,)" },
        { "the host is back", 280000, "REC:1", 4300, R"("light":"rec","brightness":100,"mode":"classic","noSignal":false,"stale":false,)" },
        { "the take ends", 281000, "REC:0", 4300, R"("light":"off","brightness":100,"mode":"classic","noSignal":false,"stale":false,)" },
        { "an hour of quiet after it", 3881000, nullptr, 0, R"("light":"off","brightness":100,"mode":"classic","noSignal":false,"stale":false,)" },
    };

    auto model = lampInStudio (1);

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);

        if (s.datagram != nullptr)
            receive (model, s.datagram, s.port, configPort, t0 + s.at);

        // The studio is read from the model on each step, so the view follows the STUDIO
        // datagrams.
        const auto json = toJson (viewOf (model, model.lamp.studio, t0 + s.at), t0 + s.at);
        EXPECT_NE (json.find (s.json), std::string::npos) << json;
    }

    // One program showing every studio hears them all: a move of its own page forgets nothing.
    auto all = lampInStudio (1, true);
    // The light of studio 1 must survive the move to studio 2 here, whereas the one-studio model
    // above forgets it.
    receive (all, "REC:1", 4300, configPort, t0);
    receive (all, "STUDIO:2", configPort, configPort, t0);
    EXPECT_EQ (lightName (viewOf (all, 1, t0)), std::string ("rec"));
}

// Compares whole strings, so a field that is added, renamed or moved breaks this test, as it might
// break a page that reads the JSON.
TEST (LampModel, JsonForTheStateEndpointAndTheStream)
{
    auto model = lampInStudio (3);
    receive (model, "BRIGHT:35", configPort, configPort, t0);
    receive (model, "MODE:1", configPort, configPort, t0);
    receive (model, "PLAY:1", 4302, configPort, t0);

    // What a viewer needs and no more: no timing made for benchmarks.
    EXPECT_EQ (toJson (viewOf (model, 3, t0 + 1500), t0 + 1500),
               R"({"studio":3,"light":"play","brightness":35,"mode":"pulse","noSignal":false,"stale":false,"setupMode":false,"heardAgoMs":1500})");

    // heardAgoMs is -1 when nothing was ever heard, so it cannot be mistaken for 0, heard just
    // now.
    EXPECT_EQ (toJson (viewOf (lampInStudio (1), 1, t0), t0),
               R"({"studio":1,"light":"unknown","brightness":100,"mode":"classic","noSignal":false,"stale":false,"setupMode":false,"heardAgoMs":-1})");

    // RESET switches setupMode on and leaves the light's timing alone: 20000 ms after PLAY:1 the
    // signal is lost, but stale would need 75000.
    receive (model, "RESET", configPort, configPort, t0);
    EXPECT_NE (toJson (viewOf (model, 3, t0 + 20000), t0 + 20000).find (R"("noSignal":true,"stale":false,"setupMode":true)"), std::string::npos);
}

// Each case starts from default settings, so an expected 1, 100, 0 means that the text changed
// nothing.
TEST (LampModel, SavedStateIsReadAsTheDatagramsWouldSetIt)
{
    struct Case
    {
        std::string text;
        int studio, brightness, mode;
    };

    // Values are treated differently by key: brightness 1 is raised to the minimum of 5, while a
    // studio or mode out of range is ignored. A number with trailing letters, such as 3x, is
    // dropped whole instead of being read as 3. Spaces around the equals sign and a carriage
    // return at the line's end are accepted. The explicit length of 22 keeps the zero byte and the
    // text behind it; without it the string would end at studio=5.
    const std::vector<Case> cases {
        { "studio=4\nbrightness=60\nmode=1\n", 4, 60, 1 },
        { "studio = 2\r\nbrightness = 7\r\n", 2, 7, 0 },
        { "brightness=1\n", 1, 5, 0 },
        { "brightness=1000\n", 1, 100, 0 },
        { "mode=2\n", 1, 100, 0 },
        { "studio=0\nstudio=6\nstudio=-1\n", 1, 100, 0 },
        { "studio=3x\nbrightness=\n", 1, 100, 0 },
        { "# studio=5\npass=hunter2\nssid=x\n", 1, 100, 0 },
        { "studio", 1, 100, 0 },
        { std::string ("studio=5\0brightness=9", 22), 1, 100, 0 },
        { "", 1, 100, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        lampcore::LampState lamp;
        applySaved (lamp, c.text);
        EXPECT_EQ (lamp.studio, c.studio);
        EXPECT_EQ (lamp.brightness, c.brightness);
        EXPECT_EQ (lamp.mode, c.mode);
    }

    // All three values differ from the defaults, so a setting lost on the way through savedText
    // and applySaved would show. The network name must not appear in the text at all.
    lampcore::LampState saved;
    saved.studio = 5;
    saved.brightness = 45;
    saved.mode = 1;
    saved.ssid = "Booth Net";

    lampcore::LampState restored;
    applySaved (restored, savedText (saved));
    EXPECT_EQ (restored.studio, 5);
    EXPECT_EQ (restored.brightness, 45);
    EXPECT_EQ (restored.mode, 1);
    EXPECT_EQ (savedText (saved).find ("Booth"), std::string::npos);
}

// The first argument is used only when it is an absolute path; relative, empty and null all fall
// back to the home folder. With no home either, the result is an empty path, which saveState
// refuses with false.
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
    // Nothing here creates a or b, so saveState has to make both levels itself.
    const auto path = folder.path + "/a/b/state";

    lampcore::LampState lamp;
    lamp.studio = 2;
    lamp.brightness = 30;
    lamp.mode = 1;
    ASSERT_TRUE (saveState (path, lamp));

    // The struct keyword is required because stat also names the function called below.
    struct stat info
    {
    };
    ASSERT_EQ (stat (path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    ASSERT_EQ (stat ((folder.path + "/a/b").c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    // No state.new may remain beside the finished file after a successful save.
    EXPECT_NE (::access ((path + ".new").c_str(), F_OK), 0);

    lampcore::LampState loaded;
    ASSERT_TRUE (loadState (path, loaded));
    EXPECT_EQ (loaded.studio, 2);
    EXPECT_EQ (loaded.brightness, 30);
    EXPECT_EQ (loaded.mode, 1);
    EXPECT_EQ (slurp (path), savedText (lamp));

    // A failed load must leave the caller's settings as they were, here the default studio 1.
    lampcore::LampState untouched;
    EXPECT_FALSE (loadState (folder.path + "/none", untouched));
    EXPECT_EQ (untouched.studio, 1);

    // A folder that cannot be made: the program keeps running on what it has.
    EXPECT_FALSE (saveState (path + "/below-a-file", lamp));
    EXPECT_FALSE (saveState ("", lamp));
}

// A version belongs to one entry, so a change in studio 2 must not wake viewers of studio 3.
TEST (LampBoard, VersionsMoveOnlyWhereTheViewChanged)
{
    Board board;
    // Six slots: 1 to 5 are the studios by number, and slot 0 is for the lamp's own studio, as the
    // flood test fills it.
    std::array<View, 6> views {};
    std::array<bool, 6> touched {};

    // The first publish must raise the version above 0 even though the views are all defaults; the
    // second, with the same views, must not move it.
    board.publish (views, touched, t0);
    const auto first = board.latest (2).version;
    EXPECT_GT (first, 0u);

    board.publish (views, touched, t0);
    EXPECT_EQ (board.latest (2).version, first);

    views[2].light = Light::recording;
    board.publish (views, touched, t0);
    EXPECT_EQ (board.latest (2).version, first + 1);
    EXPECT_EQ (board.latest (3).version, first);
    EXPECT_EQ (board.latest (2).view.light, Light::recording);

    Board::Entry entry;
    // A zero timeout makes waitNewer answer at once: entry 2 is already past the known version,
    // entry 3 is not and reports a timeout.
    EXPECT_EQ (board.waitNewer (2, first, std::chrono::milliseconds (0), entry), Board::Wait::changed);
    EXPECT_EQ (entry.view.light, Light::recording);
    EXPECT_EQ (board.waitNewer (3, first, std::chrono::milliseconds (0), entry), Board::Wait::timeout);
}

// A REC:1 flood (or many plug-ins repeating) moves only the heard time: every viewer would get
// one event per datagram. Driven time, one datagram and one round per millisecond.
TEST (LampBoard, AFloodOfRepeatsReachesViewersAFewTimesASecondAChangeAtOnce)
{
    auto model = lampInStudio (1);
    Board board;

    // Plays one turn of the program: takes every view at the given time and publishes them
    // together, with the lamp's own studio in slot 0.
    auto round = [&] (int64_t at)
    {
        std::array<View, 6> views;
        views[0] = viewOf (model, model.lamp.studio, at);

        for (int s = 1; s <= 5; ++s)
            views[(size_t) s] = viewOf (model, s, at);

        board.publish (views, {}, at);
    };

    // Publishes the unlit state first, so the count below starts from a settled version.
    round (t0);
    const auto before = board.latest (Board::ownStudio).version;
    constexpr int64_t floodMs = 10000;

    for (int64_t t = 1; t <= floodMs; ++t)
    {
        receive (model, "REC:1", 4300, configPort, t0 + t);
        round (t0 + t);
    }

    const auto events = board.latest (Board::ownStudio).version - before;
    // One event for each full interval of heardOnlyEveryMs, plus one for the first REC:1, which
    // changes the light itself and so goes out at once.
    const auto bound = (uint64_t) (floodMs / Board::heardOnlyEveryMs + 1);
    std::printf ("[ figures  ] %d REC:1 in %lld ms of driven time: %llu events per viewer (bound %llu)\n", (int) floodMs,
                 (long long) floodMs, (unsigned long long) events, (unsigned long long) bound);
    EXPECT_LE (events, bound);
    // Guards the other side: a board that swallowed every repeat would pass the upper bound, yet
    // its viewers would see an outdated heard time.
    EXPECT_GE (events, bound - 2) << "the heard time must still reach viewers";

    // A change of the light goes out at once, flood or not.
    receive (model, "PLAY:1", 4300, configPort, t0 + floodMs + 1);
    round (t0 + floodMs + 1);
    // Exactly one more event, so the change was neither held back by the pause nor sent twice.
    EXPECT_EQ (board.latest (Board::ownStudio).version, before + events + 1);
    EXPECT_EQ (board.latest (Board::ownStudio).view.light, Light::playing);

    // The last heard time is not lost once the flood ends: the next round after the pause carries it.
    receive (model, "PLAY:1", 4300, configPort, t0 + floodMs + 2);
    round (t0 + floodMs + 2);
    // The round at floodMs + 2 falls inside the pause opened by the PLAY:1 event one millisecond
    // earlier. This one comes a full interval after that event and must deliver the held heard
    // time, though no new datagram arrived.
    round (t0 + floodMs + 1 + Board::heardOnlyEveryMs);
    EXPECT_EQ (board.latest (Board::ownStudio).view.lastHeardMs, t0 + floodMs + 2);
    EXPECT_EQ (board.lastRoundMs(), t0 + floodMs + 1 + Board::heardOnlyEveryMs);
}

// Either order of the two threads must end in closed: the board may be closed before the viewer
// starts to wait or while it is waiting.
TEST (LampBoard, CloseWakesAWaitingViewer)
{
    Board board;
    // Starts with a different value, so closed can only have come from the viewer thread.
    Board::Wait result = Board::Wait::changed;

    std::thread viewer ([&]
                        {
                            Board::Entry entry;
                            // Nothing was published, so there is no version newer than 0 to
                            // return. With a timeout of an hour, a close that failed to wake the
                            // viewer would leave the test hanging in join.
                            result = board.waitNewer (1, 0, std::chrono::hours (1), entry);
                        });

    board.close();
    // The join must come before result is read, since the other thread writes it without a lock.
    viewer.join();
    EXPECT_EQ (result, Board::Wait::closed);
    EXPECT_TRUE (board.closed());
}
