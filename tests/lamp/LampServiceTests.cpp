// What the software lamp needs to be left running as a service: a console that never
// holds up the lamp, settings saved off the lamp's thread, and a studio move that can
// never leave it deaf.
#include "Log.h"
#include "Service.h"
#include "StateFile.h"
#include "LampTestSupport.h"
#include "TempFolder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace lamptest;
using lampcore::Light;

namespace
{
    struct Pipe
    {
        Pipe()
        {
            int ends[2];

            if (pipe2 (ends, O_CLOEXEC) == 0)
            {
                read = ends[0];
                write = ends[1];
            }
        }

        ~Pipe()
        {
            ::close (read);
            ::close (write);
        }

        // Everything waiting in the pipe now, without waiting for more.
        std::string drain() const
        {
            std::string got;
            char buffer[4096];
            pollfd p { read, POLLIN, 0 };

            while (poll (&p, 1, 0) > 0 && (p.revents & POLLIN) != 0)
            {
                const auto n = ::read (read, buffer, sizeof (buffer));

                if (n <= 0)
                    break;

                got.append (buffer, (size_t) n);
            }

            return got;
        }

        int read = -1, write = -1;
    };

    bool lightIs (const tolvolamp::Board& board, int studio, Light light)
    {
        return board.latest (studio).view.light == light;
    }

    int64_t steadyNow()
    {
        return tolvolamp::LampNode::steadyMs();
    }

    size_t count (const std::string& text, const std::string& what)
    {
        size_t n = 0;

        for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
            ++n;

        return n;
    }

    using lamptest::TempFolder;
}

//==============================================================================
TEST (LampLog, LinesBeyondTheRateAreLeftOutAndTheLogSaysHowMany)
{
    Pipe out, errors;
    tolvolamp::Log::Limits limits;
    limits.burstLines = 5;
    limits.linesPerSecond = 2;
    tolvolamp::Log log (out.write, errors.write, limits);

    const auto t = steadyNow();
    int accepted = 0;

    for (int i = 0; i < 12; ++i)
        accepted += log.line ("line " + std::to_string (i), t) ? 1 : 0;

    EXPECT_EQ (accepted, 5);
    EXPECT_TRUE (log.error ("an error is not held back by the rate", t));
    EXPECT_TRUE (log.notice ("nor is a notice", t));
    EXPECT_TRUE (log.line ("a second later", t + 1000));
    EXPECT_TRUE (log.line ("and one more", t + 1000));
    EXPECT_FALSE (log.line ("but not a third", t + 1000));
    log.stop (2000);

    const auto text = out.drain();
    EXPECT_EQ (log.linesLeftOut(), 8u);
    EXPECT_NE (text.find ("line 4\n"), std::string::npos) << text;
    EXPECT_EQ (text.find ("line 5\n"), std::string::npos) << text;
    EXPECT_EQ (count (text, "left out"), 2u) << text;   // the first 7, then the last one at the end
    EXPECT_NE (text.find ("7 log lines left out"), std::string::npos) << text;
    EXPECT_LT (text.find ("7 log lines left out"), text.find ("a second later")) << text;
    EXPECT_NE (text.find ("1 log line left out"), std::string::npos) << text;
    EXPECT_EQ (errors.drain(), "an error is not held back by the rate\n");
}

TEST (LampLog, AnOutputNobodyReadsNeverHoldsUpTheCaller)
{
    Pipe out, errors;
    fcntl (out.write, F_SETPIPE_SZ, 4096);   // full after a few dozen lines
    tolvolamp::Log::Limits limits;
    limits.queuedLines = 16;
    limits.burstLines = 100000;   // the queue, not the rate, is what is tried here
    limits.linesPerSecond = 100000;
    tolvolamp::Log log (out.write, errors.write, limits);

    // Far more than the pipe and the queue hold, all handed over while nothing reads: each
    // call returns (a blocking one would hang here until the test's time runs out).
    const std::string longLine (200, 'x');
    const auto t = steadyNow();
    int accepted = 0;

    for (int i = 0; i < 5000; ++i)
        accepted += log.line (longLine, t) ? 1 : 0;

    EXPECT_GT (log.linesLeftOut(), 4000u);
    EXPECT_LT (accepted, 200);
    EXPECT_LT (log.linesWritten(), 100u);

    // Once the output is read again, the log goes on and says what it left out.
    std::string text;
    EXPECT_TRUE (eventually ([&]
                             {
                                 text += out.drain();
                                 log.line ("after", t + 5000);
                                 return text.find ("left out") != std::string::npos && text.find ("after\n") != std::string::npos;
                             },
                             10000))
        << text.substr (text.size() > 400 ? text.size() - 400 : 0);
}

// Under systemd every line carries its syslog level, so `journalctl -p err` finds the errors;
// on a console no line is changed.
TEST (LampLog, InTheJournalEveryLineCarriesItsPriority)
{
    for (const bool priorities : { true, false })
    {
        SCOPED_TRACE (priorities ? "journal" : "console");
        Pipe out, errors;
        tolvolamp::Log::Limits limits;
        limits.burstLines = 2;
        limits.linesPerSecond = 1;
        limits.priorities = priorities;
        tolvolamp::Log log (out.write, errors.write, limits);
        const auto t = steadyNow();

        log.line ("a light changed", t);
        log.detail ("a datagram", t);
        log.detail ("left out by the rate", t);
        log.notice ("ready", t);
        log.error ("cannot write the state", t);
        log.stop (2000);

        const auto text = out.drain();
        const auto problems = errors.drain();
        const char* const expected[][2] = {
            { "<6>a light changed\n", "a light changed\n" },
            { "<7>a datagram\n", "a datagram\n" },
            { "<5>ready\n", "ready\n" },
            { "<4>tolvo-lamp: 1 log line left out", "\ntolvo-lamp: 1 log line left out" },
        };

        for (const auto& e : expected)
            EXPECT_NE (text.find (e[priorities ? 0 : 1]), std::string::npos) << e[0] << " in " << text;

        EXPECT_EQ (text.find (priorities ? "\na" : "<"), std::string::npos) << "a line without its priority: " << text;
        EXPECT_EQ (problems, priorities ? "<3>cannot write the state\n" : "cannot write the state\n");
    }
}

// A stop is bounded once: the program's stop and the destructor after it must not each wait
// for an output nobody reads (together they outlasted the 2 s the program gives itself).
TEST (LampLog, OnlyTheFirstStopWaits)
{
    Pipe out, errors;
    fcntl (out.write, F_SETPIPE_SZ, 4096);
    tolvolamp::Log::Limits limits;
    limits.burstLines = 100000;
    limits.linesPerSecond = 100000;

    {
        tolvolamp::Log log (out.write, errors.write, limits);

        for (int i = 0; i < 200; ++i)
            log.line (std::string (200, 'x'), steadyNow());   // the writer is stuck on the full pipe

        log.stop (300);

        // A later stop (~Log is one) that waited would wait its whole time: nothing reads.
        constexpr int wouldWaitMs = 20'000;
        const auto began = std::chrono::steady_clock::now();
        log.stop (wouldWaitMs);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - began).count();
        EXPECT_LT (took, wouldWaitMs / 2) << "the second stop waited again";
    }   // ~Log: a third stop, which must not wait either

    // The writer left behind finishes once the output is read (and must not meet a closed pipe).
    std::string rest;
    EXPECT_TRUE (eventually ([&]
                             {
                                 rest += out.drain();
                                 return rest.size() >= 200 * 201;
                             }));
}

TEST (LampLog, TheJournalIsKnownByItsStream)
{
    Pipe pipe;
    struct stat info
    {
    };
    ASSERT_EQ (fstat (pipe.write, &info), 0);
    const auto stream = std::to_string ((unsigned long long) info.st_dev) + ":" + std::to_string ((unsigned long long) info.st_ino);

    EXPECT_TRUE (tolvolamp::writesToJournal (stream.c_str(), pipe.write));
    Pipe other;
    EXPECT_FALSE (tolvolamp::writesToJournal (stream.c_str(), other.write));
    EXPECT_FALSE (tolvolamp::writesToJournal ((stream + "1").c_str(), pipe.write));
    EXPECT_FALSE (tolvolamp::writesToJournal (nullptr, pipe.write));
    EXPECT_FALSE (tolvolamp::writesToJournal ("", pipe.write));
}

// Without --verbose the console (and the journal) gets what changed the lamp, not every repeat.
TEST (LampLog, WithoutVerboseOnlyChangesOfTheLampGetALine)
{
    struct Step
    {
        const char* what;
        int port;
        std::optional<Light> light;
        bool ignored, backToSetup, wanted;
    };

    const std::vector<Step> steps {
        { "a take starts", 4300, Light::recording, false, false, true },
        { "its repeat", 4300, Light::recording, false, false, false },
        { "and again", 4300, Light::recording, false, false, false },
        { "another studio's port, taken", 4302, Light::recording, false, false, true },
        { "a state on a port not taken", 4301, Light::playing, true, false, false },
        { "a probe", 4212, std::nullopt, false, false, false },
        { "the take stops", 4300, Light::off, false, false, true },
        { "its repeat", 4300, Light::off, false, false, false },
        { "a reset to setup mode", 4212, std::nullopt, false, true, true },
    };

    tolvolamp::ChangeLines lines;

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        lampcore::Heard heard;
        heard.localPort = s.port;
        heard.light = s.light;
        heard.ignored = s.ignored;
        heard.backToSetup = s.backToSetup;
        EXPECT_EQ (lines.wanted (heard), s.wanted);
    }
}

//==============================================================================
TEST (LampStateFile, SavedOffTheCallersThreadOnlyTheLatest)
{
    TempFolder folder;
    const auto path = folder.path + "/state";
    std::atomic<int> failures { 0 };

    {
        // Settling longer than the test runs: the whole drag falls within it, however slow
        // the machine, and only flush() and the end write.
        tolvolamp::StateSaver saver (
            path, [&] (const std::string&)
            {
                ++failures;
            },
            600'000);
        lampcore::LampState lamp;

        // A brightness slider dragged across: many settings in a moment, one file.
        for (int b = 1; b <= 100; ++b)
        {
            lamp.brightness = b;
            saver.save (lamp);
        }

        saver.flush();
        EXPECT_EQ (saver.writes(), 1);
        EXPECT_EQ (std::ifstream (path).good(), true);
        lampcore::LampState loaded;
        ASSERT_TRUE (tolvolamp::loadState (path, loaded));
        EXPECT_EQ (loaded.brightness, 100);

        // What waits when the saver ends is still written.
        lamp.mode = 1;
        saver.save (lamp);
    }

    lampcore::LampState loaded;
    ASSERT_TRUE (tolvolamp::loadState (path, loaded));
    EXPECT_EQ (loaded.mode, 1);
    EXPECT_EQ (failures, 0);
    EXPECT_FALSE (std::filesystem::exists (path + ".new"));

    // A place that cannot be written is reported, not silently skipped.
    {
        tolvolamp::StateSaver saver (
            path + "/below-a-file", [&] (const std::string&)
            {
                ++failures;
            },
            0);
        saver.save (lampcore::LampState {});
        saver.flush();
    }

    EXPECT_EQ (failures, 1);
}

// Anyone on the network can send BRIGHT:n as fast as they like: the disk sees a synced write
// every few seconds at most, and the last setting is always the one that ends up written.
// Driven time: a change every 20 ms for a minute, the saver's thread stepped each millisecond.
TEST (LampStateFile, AFloodOfSettingsIsWrittenEveryFewSecondsTheLastAlways)
{
    constexpr int settleMs = 250, gapMs = tolvolamp::StateSaver::defaultGapMs;
    constexpr int64_t t0 = 1'000'000, floodMs = 60'000;
    tolvolamp::WritePacer pacer (settleMs, gapMs);
    int writes = 0, waiting = 0, written = -1;

    for (int64_t t = 0; t <= floodMs + 10'000; ++t)
    {
        if (t <= floodMs && t % 20 == 0)
        {
            waiting = (int) t;
            pacer.changed (t0 + t);
        }

        if (const auto due = pacer.dueAt(); due && t0 + t >= *due)
        {
            pacer.written (t0 + t);
            written = waiting;
            ++writes;
        }
    }

    std::printf ("[ figures  ] a setting every 20 ms for 60 s: %d state-file writes (bound %d)\n", writes, int (floodMs / gapMs + 1));
    EXPECT_LE (writes, floodMs / gapMs + 1);
    EXPECT_EQ (written, (int) floodMs) << "the last setting must be written";

    // A lone change (the plug-in setting one value) still goes out after the settling time.
    tolvolamp::WritePacer quiet (settleMs, gapMs);
    EXPECT_EQ (quiet.dueAt(), std::nullopt);
    quiet.changed (t0);
    EXPECT_EQ (quiet.dueAt(), t0 + settleMs);
}

//==============================================================================
TEST (LampNode, AStudioMoveToAPortInUseKeepsTheOldStudioAndSaysWhy)
{
    RunningLamp running;
    std::mutex mutex;
    std::vector<std::string> notes;
    std::atomic<int> saves { 0 };
    running.lamp.onHeard = [&] (const lampcore::Heard& h)
    {
        std::lock_guard<std::mutex> lock (mutex);

        if (! h.note.empty())
            notes.push_back (h.note);
    };
    running.lamp.onSettingsChanged = [&] (const lampcore::LampState&)
    {
        ++saves;
    };
    ASSERT_TRUE (running.start());

    Udp plugin;
    const int config = running.lamp.configPort();

    plugin.send ("PLAY:1", 4300);
    ASSERT_TRUE (eventually ([&]
                             {
                                 return lightIs (running.board, 1, Light::playing);
                             }));

    {
        Udp squatter (4302);   // another program holds studio 3's port
        ASSERT_EQ (squatter.port(), 4302);

        plugin.send ("STUDIO:3", config);
        EXPECT_EQ (plugin.receive (300), std::nullopt) << "a move that did not happen was acknowledged";
        EXPECT_EQ (plugin.exchange ("STUDIO?", config), "STUDIO:OK1");
        EXPECT_EQ (running.lamp.lamp().studio, 1);
        EXPECT_EQ (running.lamp.statePort(), 4300);
        EXPECT_EQ (saves, 0);

        // A move that did not happen forgets nothing it heard.
        EXPECT_TRUE (running.board.latest (1).view.known);
        EXPECT_EQ (running.board.latest (1).view.light, Light::playing);

        // Still hearing its studio.
        plugin.send ("REC:1", 4300);
        EXPECT_TRUE (eventually ([&]
                                 {
                                     return lightIs (running.board, 1, Light::recording);
                                 }));

        std::lock_guard<std::mutex> lock (mutex);
        ASSERT_EQ (notes.size(), 1u);
        EXPECT_NE (notes[0].find ("studio 3"), std::string::npos) << notes[0];
        EXPECT_NE (notes[0].find ("staying in studio 1"), std::string::npos) << notes[0];
        EXPECT_NE (notes[0].find ("4302"), std::string::npos) << notes[0];
    }

    // Once the port is free the same move goes through, and the new port listens before
    // the answer leaves: a state sent right after it is heard.
    EXPECT_EQ (plugin.exchange ("STUDIO:3", config), "STUDIO:OK3");
    plugin.send ("PLAY:1", 4302);
    EXPECT_TRUE (eventually ([&]
                             {
                                 return lightIs (running.board, 3, Light::playing);
                             }));
    EXPECT_EQ (saves, 1);
}

// The health verdict both the watchdog and /health use: a listener that has ended, or a lamp
// thread whose rounds stopped, is not a running lamp.
TEST (LampHealth, BothThreadsMustBeMakingRounds)
{
    struct Case
    {
        const char* what;
        bool listening;
        int64_t lastRoundMs;
        bool well;
    };

    constexpr int64_t now = 1'000'000;
    const std::vector<Case> cases {
        { "both running", true, now - 100, true },
        { "a round just late", true, now - tolvolamp::roundsLateAfterMs + 1, true },
        { "rounds stopped", true, now - tolvolamp::roundsLateAfterMs, false },
        { "never a round", true, 0, false },
        { "the listener ended", false, now - 100, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (tolvolamp::healthProblem (c.listening, c.lastRoundMs, now, tolvolamp::roundsLateAfterMs).empty(), c.well);
    }
}

TEST (LampHealth, TheWatchdogIsFedOnlyWhenMeantForThisProcessAtHalfItsInterval)
{
    struct Case
    {
        const char* usec;
        const char* pid;
        int64_t feedMs;
    };

    const std::vector<Case> cases {
        { "20000000", nullptr, 10000 },
        { "20000000", "4242", 10000 },
        { "20000000", "", 10000 },
        { "20000000", "17", 0 },   // another process's watchdog (a shell that passed it on)
        { "5000000000", nullptr, 2500000 },
        { "1000", nullptr, 1 },
        { nullptr, nullptr, 0 },
        { "", nullptr, 0 },
        { "0", nullptr, 0 },
        { "-5", nullptr, 0 },
        { "20s", nullptr, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.usec == nullptr ? "(unset)" : c.usec) + " / " + (c.pid == nullptr ? "(unset)" : c.pid));
        EXPECT_EQ (tolvolamp::watchdogFeedMs (c.usec, c.pid, 4242), c.feedMs);
    }
}

// The socket comes from $NOTIFY_SOCKET, as a service manager passes it: set here for the
// notifier's lifetime (each test runs in a process of its own).
TEST (LampHealth, NotificationsReachTheSocketTheServiceManagerNames)
{
    struct NotifySocket
    {
        explicit NotifySocket (const char* named)
        {
            if (named == nullptr)
                ::unsetenv ("NOTIFY_SOCKET");
            else
                ::setenv ("NOTIFY_SOCKET", named, 1);
        }

        ~NotifySocket() { ::unsetenv ("NOTIFY_SOCKET"); }
    };

    TempFolder folder;
    const auto abstractName = "tolvo-lamp-test-" + std::to_string (getpid());

    for (const auto& named : { folder.path + "/notify", "@" + abstractName })
    {
        SCOPED_TRACE (named);
        const int listener = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::copy (named.begin(), named.end(), address.sun_path);

        if (address.sun_path[0] == '@')
            address.sun_path[0] = 0;

        ASSERT_EQ (bind (listener, (const sockaddr*) &address, socklen_t (offsetof (sockaddr_un, sun_path) + named.size())), 0);

        const NotifySocket environment (named.c_str());
        tolvolamp::ServiceNotifier notifier;
#if defined(__APPLE__)
        EXPECT_FALSE (notifier.active());
        EXPECT_FALSE (notifier.notify ("READY=1"));
#else
        ASSERT_TRUE (notifier.active());
        EXPECT_TRUE (notifier.notify ("READY=1\nSTATUS=ready"));

        char got[256] = {};
        pollfd p { listener, POLLIN, 0 };
        ASSERT_EQ (poll (&p, 1, 2000), 1);
        EXPECT_EQ (std::string (got, (size_t) recv (listener, got, sizeof (got), 0)), "READY=1\nSTATUS=ready");
#endif
        ::close (listener);
    }

    const auto tooLong = "/" + std::string (sizeof (sockaddr_un::sun_path), 'x');

    for (const char* none : { (const char*) nullptr, "", "relative/path", tooLong.c_str() })
    {
        SCOPED_TRACE (none == nullptr ? "(unset)" : none);
        const NotifySocket environment (none);
        tolvolamp::ServiceNotifier notifier;
        EXPECT_FALSE (notifier.active());
        EXPECT_FALSE (notifier.notify ("READY=1"));
    }
}

// A service started before the network has its address: with --free-bind the lamp and its
// page bind it anyway and hear once it comes up, instead of failing into a restart loop.
TEST (LampNode, WithFreeBindItStartsBeforeItsAddressAndHearsOnceItComesUp)
{
    const char* address = "192.168.4.77";
    EXPECT_NE (std::system ("ip addr del 192.168.4.77/32 dev lo 2>/dev/null"), 0) << "left over from an earlier run";

    for (const bool freeBind : { false, true })
    {
        SCOPED_TRACE (freeBind ? "--free-bind" : "without");
        auto lamp = lampOptions();
        lamp.address = address;
        lamp.freeBind = freeBind;
        auto web = webOptions();
        web.address = address;
        web.freeBind = freeBind;
        RunningLamp running (lamp, web);

        if (! freeBind)
        {
            EXPECT_FALSE (running.lamp.open()) << "an address not on this computer binds without --free-bind";
            EXPECT_FALSE (running.web.open());
            continue;
        }

        ASSERT_TRUE (running.start());
        ASSERT_EQ (std::system ("ip addr add 192.168.4.77/32 dev lo"), 0) << "needs the private namespace";

        const int probe = socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons ((uint16_t) running.lamp.configPort());
        inet_pton (AF_INET, address, &to.sin_addr);
        sendto (probe, "PING", 4, 0, (const sockaddr*) &to, sizeof (to));
        char answer[64] = {};
        pollfd p { probe, POLLIN, 0 };
        ASSERT_EQ (poll (&p, 1, 2000), 1);
        EXPECT_EQ (std::string (answer, (size_t) std::max<ssize_t> (0, recv (probe, answer, sizeof (answer), 0))), "TOLVO_IP:192.168.4.77");
        ::close (probe);

        const int page = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = to;
        at.sin_port = htons ((uint16_t) running.web.port());
        ASSERT_EQ (connect (page, (const sockaddr*) &at, sizeof (at)), 0);
        ::close (page);

        EXPECT_EQ (std::system ("ip addr del 192.168.4.77/32 dev lo"), 0);
    }
}
