#include "support/TestSupport.h"
#include "GuardChannel.h"
#include "GuardLogic.h"
#include "voice/LampGuard.h"
#include "protocol/LampTimings.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace
{
    using Kind = Guard::Input::Kind;

    const Guard::Lamp room { "192.168.4.1", 4300, "REC:0" };
    const Guard::Lamp door { "192.168.4.2", 4300, "REC:0" };

    // One moment of a guard's life: what arrives at atMs (a tick when nothing does).
    struct Event
    {
        std::int64_t atMs;
        Kind kind;
        std::vector<Guard::Lamp> lamps = {};
    };

    // What the guard did at one moment.
    struct Done
    {
        std::int64_t atMs;
        std::size_t sent;   // OFF datagrams
        bool resumed;
        bool exit;

        bool operator== (const Done& other) const
        {
            return atMs == other.atMs && sent == other.sent && resumed == other.resumed && exit == other.exit;
        }
    };

    std::ostream& operator<< (std::ostream& out, const Done& d)
    {
        return out << "{" << d.atMs << " ms: " << d.sent << " sent" << (d.resumed ? ", resumed" : "") << (d.exit ? ", exit" : "") << "}";
    }

    // Runs the logic as the program does: the events at their times, and between them a tick
    // whenever the logic asks for one (at least every 100 ms), up to untilMs or the exit.
    // Only the moments where it did something are kept.
    std::vector<Done> live (const std::vector<Event>& events, std::int64_t untilMs, std::int64_t ownStallFrom = -1,
                            std::int64_t ownStallTo = -1)
    {
        Guard::Logic logic;
        std::vector<Done> done;
        std::size_t next = 0;
        std::int64_t now = 0;

        const auto record = [&] (const Guard::Output& out, std::int64_t at)
        {
            if (! out.send.empty() || out.resumed || out.exit)
                done.push_back ({ at, out.send.size(), out.resumed, out.exit });

            return out.exit;
        };

        while (now <= untilMs)
        {
            while (next < events.size() && events[next].atMs <= now)
            {
                if (record (logic.step ({ events[next].kind, events[next].lamps }, now), now))
                    return done;

                ++next;
            }

            if (record (logic.step ({ Kind::tick, {} }, now), now))
                return done;

            auto then = logic.nextStepMs();

            if (next < events.size())
                then = std::min (then, events[next].atMs);

            // The guard itself was not scheduled in this stretch.
            if (ownStallFrom >= 0 && then > ownStallFrom && now < ownStallTo)
                then = ownStallTo;

            now = std::max (now + 1, then);
        }

        return done;
    }

    // A host that beats every 100 ms from start to end (the lamps told first).
    std::vector<Event> beating (std::int64_t from, std::int64_t to, const std::vector<Guard::Lamp>& lamps)
    {
        std::vector<Event> events { { from, Kind::lamps, lamps } };

        for (auto t = from; t <= to; t += 100)
            events.push_back ({ t, Kind::beat });

        return events;
    }

    std::vector<Event> plus (std::vector<Event> events, const std::vector<Event>& more)
    {
        events.insert (events.end(), more.begin(), more.end());
        std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b)
                          {
                              return a.atMs < b.atMs;
                          });
        return events;
    }

    // The OFF rounds the guard sends from `from`: at once, then at 250, 500, 1000 and 2000 ms.
    std::vector<Done> offRound (std::int64_t from, std::size_t lamps, bool exitAtEnd)
    {
        std::vector<Done> round { { from, lamps, false, false } };

        for (const auto at : Guard::offRepeatsAtMs)
            round.push_back ({ from + at, lamps, false, false });

        round.back().exit = exitAtEnd;
        return round;
    }

    std::vector<Done> join (std::vector<Done> a, const std::vector<Done>& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    }
}

//==============================================================================
TEST (GuardLogic, TableOfHostLives)
{
    const auto stopAt = Guard::stoppedAfterMs;

    struct Case
    {
        const char* what;
        std::vector<Event> events;
        std::int64_t untilMs;
        std::vector<Done> wanted;
    };

    const Case cases[] = {
        { "host killed mid-take: OFF at once and four repeats over 2 s, then exit",
          plus (beating (0, 3000, { room, door }), { { 3050, Kind::closed } }), 20'000,
          offRound (3050, 2, true) },
        { "host gone while nothing is owed: exit at once, nothing sent",
          plus (beating (0, 3000, {}), { { 3050, Kind::closed } }),
          20'000,
          { { 3050, 0, false, true } } },
        { "the voice's list emptied (its OFF minute's first repeat passed), then the host died: nothing sent",
          plus (beating (0, 3000, { room }), { { 2000, Kind::lamps, {} }, { 3050, Kind::closed } }),
          20'000,
          { { 3050, 0, false, true } } },
        { "clean end mid-take: exit at once without a datagram",
          plus (beating (0, 3000, { room }), { { 3050, Kind::bye } }),
          20'000,
          { { 3050, 0, false, true } } },
        { "host frozen 2.5 s: nothing",
          plus (beating (0, 3000, { room }), beating (5500, 30'000, { room })),
          30'000,
          {} },
        { "host frozen just under the threshold: nothing",
          plus (beating (0, 3000, { room }), beating (3000 + stopAt - 100, 30'000, { room })),
          30'000,
          {} },
        { "host stopped past the threshold: one OFF round, then waiting; its first beat is answered and ends nothing else",
          plus (beating (0, 3000, { room }), beating (40'000, 45'000, { room })), 45'000,
          join (offRound (3000 + stopAt + 1, 1, false), { { 40'000, 0, true, false } }) },
        { "host wakes in the middle of the OFF round: the repeats after its beat are not sent",
          plus (beating (0, 3000, { room }), beating (3000 + stopAt + 600, 20'000, { room })),
          20'000,
          { { 3000 + stopAt + 1, 1, false, false }, { 3000 + stopAt + 251, 1, false, false }, { 3000 + stopAt + 501, 1, false, false }, { 3000 + stopAt + 600, 0, true, false } } },
        { "host stopped, then killed: a second round for the gone host, then exit",
          plus (beating (0, 3000, { room }), { { 20'000, Kind::closed } }), 40'000,
          join (offRound (3000 + stopAt + 1, 1, false), offRound (20'000, 1, true)) },
        { "host stopped with no lamp lit: nothing, however long",
          beating (0, 3000, {}),
          120'000,
          {} },
        { "a guard that never heard its host does not count its silence",
          {},
          60'000,
          {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (live (c.events, c.untilMs), c.wanted) << c.what;
}

TEST (GuardLogic, TimeTheGuardItselfDidNotRunIsNoSilenceOfTheHost)
{
    // The machine paused (a virtual machine's host, a starved guard) for 30 s: the host beats
    // again once both run, and nothing is sent.
    auto events = plus (beating (0, 3000, { room }), beating (33'050, 60'000, { room }));
    EXPECT_EQ (live (events, 60'000, 3000, 33'000), std::vector<Done> {});

    // A host that stays silent after the pause has the whole threshold again, from the pause's end.
    events = beating (0, 3000, { room });
    const auto done = live (events, 60'000, 3000, 33'000);
    ASSERT_FALSE (done.empty());
    EXPECT_GE (done.front().atMs, 33'000 + Guard::stoppedAfterMs - 100);
    EXPECT_LE (done.front().atMs, 33'000 + Guard::stoppedAfterMs + 100);
}

TEST (GuardLogic, TheLampsSentAreTheLatestTheVoiceGave)
{
    Guard::Logic logic;
    logic.step ({ Kind::lamps, { room, door } }, 0);
    logic.step ({ Kind::lamps, { door } }, 100);
    const auto out = logic.step ({ Kind::closed, {} }, 200);
    EXPECT_EQ (out.send, std::vector<Guard::Lamp> { door });
    EXPECT_FALSE (out.exit);
}

//==============================================================================
TEST (GuardChannel, TakesOnlyLampStateOffs)
{
    struct Case
    {
        std::string line;
        bool taken;
        std::size_t lamps;
    };

    const Case cases[] = {
        { "LAMPS 1 192.168.4.1 4300 REC:0", true, 1 },
        { "LAMPS 2 192.168.4.1 4300 REC:0 10.0.4.7 4304 REC:0", true, 2 },
        { "LAMPS 0", true, 0 },
        { "BEAT", true, 0 },
        { "BYE", true, 0 },
        { "LAMPS 1 192.168.4.1 4300 REC:1", false, 0 },   // only the OFF
        { "LAMPS 1 192.168.4.1 4212 REC:0", false, 0 },   // the configuration port
        { "LAMPS 1 192.168.4.1 4299 REC:0", false, 0 },
        { "LAMPS 1 192.168.4.1 4305 REC:0", false, 0 },
        { "LAMPS 1 192.168.4.1 4212 WIFI:studio:secret", false, 0 },   // never a setting
        { "LAMPS 1 255.255.255.255 4300 REC:0", false, 0 },            // no broadcast
        { "LAMPS 1 0.0.0.0 4300 REC:0", false, 0 },
        { "LAMPS 1 224.0.0.1 4300 REC:0", false, 0 },    // no multicast
        { "LAMPS 1 lamp.local 4300 REC:0", false, 0 },   // no names to resolve
        { "LAMPS 1 192.168.4.1 +4300 REC:0", false, 0 },
        { "LAMPS 2 192.168.4.1 4300 REC:0", false, 0 },                          // fewer than said
        { "LAMPS 1 192.168.4.1 4300 REC:0 192.168.4.2 4300 REC:0", false, 0 },   // more than said
        { "LAMPS 65 192.168.4.1 4300 REC:0", false, 0 },
        { "LAMPS -1", false, 0 },
        { "beat", false, 0 },
        { " BEAT", false, 0 },
        { "BEAT ", false, 0 },
        { "", false, 0 },
    };

    for (const auto& c : cases)
    {
        const auto input = GuardChannel::parseHostLine (c.line);
        EXPECT_EQ (input.has_value(), c.taken) << "'" << c.line << "'";

        if (input)
        {
            EXPECT_EQ (input->lamps.size(), c.lamps) << "'" << c.line << "'";
        }
    }

    // What the voice writes is what the guard reads.
    const auto written = GuardChannel::lampsLine ({ room, door });
    GuardChannel::LineReader reader;
    const auto lines = reader.push (written.data(), written.size());
    ASSERT_EQ (lines.size(), 1u);
    const auto read = GuardChannel::parseHostLine (lines[0]);
    ASSERT_TRUE (read.has_value());
    EXPECT_EQ (read->lamps, (std::vector<Guard::Lamp> { room, door }));
}

TEST (GuardChannel, LinesSplitAcrossReadsOverlongOnesDroppedWhole)
{
    GuardChannel::LineReader reader;
    EXPECT_TRUE (reader.push ("BE", 2).empty());
    EXPECT_EQ (reader.push ("AT\nBYE\nLAM", 10), (std::vector<std::string> { "BEAT", "BYE" }));

    // An overlong line is dropped up to its end, and the next one is read.
    std::string flood (GuardChannel::maxLineBytes + 10, 'x');
    flood += " 1 192.168.4.1 4300 REC:0\nBEAT\n";
    EXPECT_EQ (reader.push (flood.data(), flood.size()), (std::vector<std::string> { "BEAT" }));

    // A zero byte makes its line unreadable, not cut short into something readable.
    const char zero[] = { 'B', 'Y', 'E', '\0', '\n' };
    const auto lines = reader.push (zero, sizeof (zero));
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_FALSE (GuardChannel::parseHostLine (lines[0]).has_value());
}

//==============================================================================
// The real program, started by the owner as the voice starts it, with a lamp on loopback.

namespace
{
    const Guard::Lamp loopLamp { "127.0.0.1", 4300, "REC:0" };

    struct LampSocket
    {
        int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

        LampSocket()
        {
            sockaddr_in at {};
            at.sin_family = AF_INET;
            at.sin_port = htons (4300);
            ::inet_pton (AF_INET, "127.0.0.1", &at.sin_addr);
            EXPECT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&at), sizeof (at)), 0);
        }

        ~LampSocket() { ::close (fd); }

        // Every datagram within waitMs of the first (or of now when none came).
        std::vector<std::string> hear (int waitMs)
        {
            std::vector<std::string> heard;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitMs);

            for (;;)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - std::chrono::steady_clock::now()).count();

                if (left <= 0)
                    return heard;

                pollfd p { fd, POLLIN, 0 };

                if (::poll (&p, 1, (int) left) == 1)
                {
                    char buffer[64];
                    const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

                    if (n > 0)
                        heard.emplace_back (buffer, (std::size_t) n);
                }
            }
        }
    };

    std::string guardProgram() { return TOLVO_GUARD_PROGRAM; }

    // Whether a process's state says it is a zombie or gone.
    bool goneWithin (pid_t pid, int ms)
    {
        for (int i = 0; i < ms / 10; ++i)
        {
            std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
            std::string text;

            if (! std::getline (stat, text))
                return true;

            const auto state = text.substr (text.rfind (')') + 2, 1);

            if (state == "Z" || state == "X")
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return false;
    }

    // A started guard: stepped until it said hello.
    bool startGuard (LampGuard& guard, const std::vector<Guard::Lamp>& owed, std::int64_t& now)
    {
        for (int i = 0; i < 200 && (guard.process() < 0 || ! guard.running()); ++i, now += 10)
        {
            guard.step (owed, now);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return guard.running();
    }

    std::set<std::string> socketsOf (const std::string& fdFolder)
    {
        std::set<std::string> sockets;

        if (auto* dir = ::opendir (fdFolder.c_str()))
        {
            while (auto* entry = ::readdir (dir))
            {
                char target[256] = {};

                if (::readlink ((fdFolder + "/" + entry->d_name).c_str(), target, sizeof (target) - 1) > 0
                    && std::string (target).rfind ("socket:", 0) == 0)
                    sockets.insert (target);
            }

            ::closedir (dir);
        }

        return sockets;
    }

    std::string inodeOf (int fd)
    {
        struct stat s
        {
        };
        ::fstat (fd, &s);
        return "socket:[" + std::to_string (s.st_ino) + "]";
    }
}

TEST (LampGuardProcess, StartsOnlyOnceALampIsOwedAndRunsApartFromTheHost)
{
    LampGuard guard;
    guard.setProgram (guardProgram());
    std::int64_t now = 1000;

    // A scan, a validator, a project opened and never played: nothing owed, no process.
    for (int i = 0; i < 20; ++i, now += 10)
        guard.step ({}, now);

    EXPECT_EQ (guard.process(), -1);

    ASSERT_TRUE (startGuard (guard, { loopLamp }, now));
    const auto pid = guard.process();
    const auto proc = "/proc/" + std::to_string (pid);

    // A session of its own, so a signal to the host's process group does not take it.
    EXPECT_EQ (::getsid (pid), pid);
    EXPECT_NE (::getsid (pid), ::getsid (0));

    // No environment, and no descriptor but /dev/null, its channel and its sending socket.
    std::ifstream environment (proc + "/environ");
    EXPECT_EQ (std::string (std::istreambuf_iterator<char> (environment), {}), "");
    std::set<std::string> fds;

    if (auto* dir = ::opendir ((proc + "/fd").c_str()))
    {
        while (auto* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                fds.insert (entry->d_name);

        ::closedir (dir);
    }

    EXPECT_EQ (fds, (std::set<std::string> { "0", "1", "2", "3", "4" }));
    EXPECT_EQ (socketsOf (proc + "/fd").size(), 2u);

    // It listens nowhere: its sending socket is not bound (a bound one is listed with its
    // inode), and it has no other.
    std::ifstream udp ("/proc/net/udp");
    const std::string table (std::istreambuf_iterator<char> (udp), {});

    for (const auto& socket : socketsOf (proc + "/fd"))
    {
        const auto inode = socket.substr (8, socket.size() - 9);
        EXPECT_EQ (table.find (" " + inode + " "), std::string::npos) << table;
    }

    // A child the host starts afterwards (a plug-in scan) holds no end of the channel: the
    // host's end is close-on-exec, and the guard's end was never the host's to keep.
    const auto hostEnd = inodeOf (guard.channel());
    const auto guardEnds = socketsOf (proc + "/fd");
    int out[2];
    ASSERT_EQ (::pipe (out), 0);
    const pid_t child = ::fork();

    if (child == 0)
    {
        ::dup2 (out[1], 1);
        ::execl ("/bin/sh", "sh", "-c", "ls -l /proc/self/fd/ 2>/dev/null", (char*) nullptr);
        ::_exit (127);
    }

    ::close (out[1]);
    std::string listing;
    char buffer[512];

    for (ssize_t n; (n = ::read (out[0], buffer, sizeof (buffer))) > 0;)
        listing.append (buffer, (std::size_t) n);

    ::close (out[0]);
    ::waitpid (child, nullptr, 0);
    EXPECT_NE (listing.find ("/proc/"), std::string::npos) << listing;
    EXPECT_EQ (listing.find (hostEnd), std::string::npos) << listing;

    for (const auto& end : guardEnds)
        EXPECT_EQ (listing.find (end), std::string::npos) << listing;

    guard.goodbye();
    EXPECT_EQ (guard.process(), -1);
    EXPECT_TRUE (goneWithin (pid, 100));
}

TEST (LampGuardProcess, HostGoneWithoutGoodbyeDarkensTheLampAndTheGuardLeaves)
{
    LampSocket lamp;

    // The host is a child process that holds the guard and dies by SIGKILL mid-take.
    int report[2];
    ASSERT_EQ (::pipe (report), 0);
    const pid_t host = ::fork();

    if (host == 0)
    {
        LampGuard guard;
        guard.setProgram (guardProgram());
        std::int64_t now = 1000;
        const bool started = startGuard (guard, { loopLamp }, now);
        const pid_t pid = started ? guard.process() : -1;
        if (::write (report[1], &pid, sizeof (pid)) == (ssize_t) sizeof (pid))
            ::raise (SIGKILL);

        ::_exit (1);
    }

    ::close (report[1]);
    pid_t guardPid = -1;
    ASSERT_EQ (::read (report[0], &guardPid, sizeof (guardPid)), (ssize_t) sizeof (guardPid));
    ::close (report[0]);
    int status = 0;
    ::waitpid (host, &status, 0);
    ASSERT_TRUE (WIFSIGNALED (status));
    ASSERT_GT (guardPid, 0);
    const auto killedAt = std::chrono::steady_clock::now();

    // At once, then repeated over about two seconds: five OFFs, nothing else.
    const auto heard = lamp.hear (4000);
    ASSERT_FALSE (heard.empty());
    EXPECT_EQ (heard, std::vector<std::string> (1 + std::size (Guard::offRepeatsAtMs), "REC:0"));
    EXPECT_TRUE (goneWithin (guardPid, 5000)) << "the guard is still running";
    EXPECT_LT (std::chrono::steady_clock::now() - killedAt, std::chrono::seconds (8));
}

TEST (LampGuardProcess, GoodbyeEndsItAtOnceWithoutADatagram)
{
    LampSocket lamp;
    LampGuard guard;
    guard.setProgram (guardProgram());
    std::int64_t now = 1000;
    ASSERT_TRUE (startGuard (guard, { loopLamp }, now));
    const auto pid = guard.process();

    guard.goodbye();
    EXPECT_EQ (guard.process(), -1);
    EXPECT_TRUE (goneWithin (pid, 100));
    EXPECT_EQ (lamp.hear (2500), std::vector<std::string> {});
}

TEST (LampGuardProcess, ThePlugInCarriesOnWhereTheGuardCannotRun)
{
    struct Case
    {
        const char* what;
        std::string program;
    };

    // No helper file; one that is no guard and dies at its start (never says hello).
    const Case cases[] = { { "missing", "/nonexistent/tolvo-lamp-guard" }, { "dies at its start", "/bin/true" } };

    for (const auto& c : cases)
    {
        LampGuard guard;
        guard.setProgram (c.program);
        std::int64_t now = 1000;

        for (int i = 0; i < 300 && ! guard.unavailable(); ++i, now += 10)
        {
            guard.step ({ loopLamp }, now);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        EXPECT_TRUE (guard.unavailable()) << c.what;
        EXPECT_EQ (guard.process(), -1) << c.what;

        // Not tried again.
        guard.step ({ loopLamp }, now + 10'000);
        EXPECT_EQ (guard.process(), -1) << c.what;
    }
}

TEST (LampGuardProcess, AGuardKilledFromOutsideIsStartedAgain)
{
    LampGuard guard;
    guard.setProgram (guardProgram());
    std::int64_t now = 1000;
    ASSERT_TRUE (startGuard (guard, { loopLamp }, now));
    const auto first = guard.process();
    ::kill (first, SIGKILL);

    for (int i = 0; i < 100 && guard.process() == first; ++i, now += 10)
    {
        guard.step ({ loopLamp }, now);
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    // Reaped (no zombie left), and a new one runs.
    EXPECT_NE (guard.process(), first);
    EXPECT_TRUE (goneWithin (first, 100));
    EXPECT_TRUE (startGuard (guard, { loopLamp }, now));
    EXPECT_FALSE (guard.unavailable());
}

//==============================================================================
// The voice of a host process starts its guard and ends it (its own clock on, as in a host).

namespace
{
    struct VoiceAsInAHost
    {
        explicit VoiceAsInAHost (const std::string& guardProgram = {})
        {
            LampVoice::setOwnClock (true);
            LampVoice::setGuardProgram (guardProgram);
        }

        ~VoiceAsInAHost()
        {
            LampVoice::setOwnClock (false);
            LampVoice::setGuardProgram ({});
        }
    };

    // Ticks the processors as their timers would until done() or waitMs pass.
    template <typename Done>
    bool tickUntil (std::vector<TolvoAudioProcessor*> processors, int waitMs, Done done)
    {
        for (int i = 0; i < waitMs / 10; ++i)
        {
            for (auto* p : processors)
                p->runTimerTick (TolvoAudioProcessor::nowMs());

            if (done())
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return done();
    }

    std::vector<std::string> offsHeard (lampsim::Simulator& lamp)
    {
        std::vector<std::string> offs;

        for (const auto& r : lamp.received())
            if (r.localPort == 4300 && r.text == "REC:0")
                offs.push_back (r.from);

        return offs;
    }
}

TEST (LampGuardVoice, StartedWhenTheVoiceFirstLightsALampAndGoneAfterTheCleanEnd)
{
    const VoiceAsInAHost host;
    lampsim::Options options;
    options.address = "192.168.4.1";
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);
    lamp->startThread();
    pid_t guardPid = -1;

    {
        auto p = std::make_unique<TolvoAudioProcessor>();
        ASSERT_TRUE (p->voice->hasOwnClock());

        // Found, connected, and a scan instance made and destroyed: nothing lit, no guard.
        ASSERT_TRUE (tickUntil ({ p.get() }, 5000, [&]
                                {
                                    return p->voice->heardFrom ("192.168.4.1", TolvoAudioProcessor::nowMs()).fresh;
                                }));

        {
            TolvoAudioProcessor scan;
            scan.runTimerTick (TolvoAudioProcessor::nowMs());
        }

        tickUntil ({ p.get() }, 300, []
                   {
                       return false;
                   });
        EXPECT_EQ (p->voice->guardProcess(), -1);

        // The switch lights the lamp: the guard starts, a child of this process in a session
        // of its own.
        *p->manualParam = true;
        ASSERT_TRUE (tickUntil ({ p.get() }, 3000, [&]
                                {
                                    return p->voice->guardProcess() > 0;
                                }));
        guardPid = p->voice->guardProcess();
        EXPECT_EQ (::getsid (guardPid), guardPid);
        tickUntil ({ p.get() }, 300, []
                   {
                       return false;
                   });
        EXPECT_FALSE (p->voice->guardUnavailable());
        EXPECT_NE (p->board.status(), StatusTexts::guardUnavailable());
        lamp->clearReceived();
    }

    // The clean end (the last instance gone): the OFF and its repeats as before the guard, from
    // the plug-in, and nothing from the guard, which is gone at once.
    EXPECT_TRUE (goneWithin (guardPid, 100));
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    lamp->stopThread();
    const auto offs = offsHeard (*lamp);
    EXPECT_EQ (offs.size(), 1 + std::size (LampTimings::farewellRepeatsAtMs));
}

TEST (LampGuardVoice, WhereTheGuardCannotStartTheSettingsPageSaysSoOnce)
{
    const VoiceAsInAHost host ("/nonexistent/tolvo-lamp-guard");
    lampsim::Options options;
    options.address = "192.168.4.1";
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);
    lamp->startThread();

    TolvoAudioProcessor p;
    ASSERT_TRUE (tickUntil ({ &p }, 5000, [&]
                            {
                                return p.voice->heardFrom ("192.168.4.1", TolvoAudioProcessor::nowMs()).fresh;
                            }));
    EXPECT_FALSE (p.voice->guardUnavailable());
    EXPECT_NE (p.board.status(), StatusTexts::guardUnavailable());

    // Lit: the guard is tried, cannot start, and the lamp is driven all the same.
    *p.manualParam = true;
    ASSERT_TRUE (tickUntil ({ &p }, 3000, [&]
                            {
                                return p.voice->guardUnavailable();
                            }));
    p.runTimerTick (TolvoAudioProcessor::nowMs());
    EXPECT_EQ (p.board.status(), StatusTexts::guardUnavailable());
    EXPECT_EQ (p.voice->guardProcess(), -1);

    // Once: a later status is not written over.
    p.board.show ("later news");
    tickUntil ({ &p }, 300, []
               {
                   return false;
               });
    EXPECT_EQ (p.board.status(), "later news");

    *p.manualParam = false;
    tickUntil ({ &p }, 300, []
               {
                   return false;
               });
    lamp->stopThread();
    std::vector<std::string> states;

    for (const auto& r : lamp->received())
        if (r.localPort == 4300)
            states.push_back (r.text);

    ASSERT_GE (states.size(), 2u);
    EXPECT_EQ (states.front(), "REC:1");
    EXPECT_EQ (states.back(), "REC:0");
}
