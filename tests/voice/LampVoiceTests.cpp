#include "support/TestSupport.h"
#include "voice/Farewell.h"
#include "protocol/LampProtocol.h"
#include "protocol/LampTimings.h"

#include <algorithm>
#include <functional>
#include <thread>

using Strings = std::vector<std::string>;
using Sends = std::vector<std::pair<std::int64_t, std::string>>;

namespace
{
    // The unit tests drive time by hand: voices made in this process have no clock of their
    // own (a test that wants one turns it on for its scope).
    struct VoiceWithoutClock : ::testing::Environment
    {
        void SetUp() override { LampVoice::setOwnClock (false); }
    };

    [[maybe_unused]] const auto* const voiceWithoutClock = ::testing::AddGlobalTestEnvironment (new VoiceWithoutClock);

    struct ScopedVoiceClock
    {
        ScopedVoiceClock() { LampVoice::setOwnClock (true); }
        ~ScopedVoiceClock() { LampVoice::setOwnClock (false); }
    };

    const LampTarget studio1 { "127.0.0.1", 4300, false };
    const LampTarget studio2 { "127.0.0.1", 4301, false };
    const LampTarget allStudios { "127.0.0.1", 0, true };

    const LampPort port4300 { "127.0.0.1", 4300 };
    const LampPort port4301 { "127.0.0.1", 4301 };

    constexpr int off = 0, play = 1, rec = 2;

    // An instance's wish: `counts` when its audio runs or its switch is on.
    LampWish wish (int instance, int state, bool counts = true, const LampTarget& lamp = studio1, bool catchUp = false)
    {
        return { instance, lamp, state, counts, catchUp };
    }

    LampWish idle (int instance, const LampTarget& lamp = studio1)
    {
        return wish (instance, off, false, lamp);
    }

    // From `from` on (ms), the instances wish this; a phase's catch-up is seen once, at its start.
    struct Phase
    {
        std::int64_t from;
        std::vector<LampWish> wishes;
        const char* movedFrom = nullptr;   // the lamp at this address moved away as the phase starts
    };

    // What the network does to a datagram sent at a given time.
    enum class Fate
    {
        arrives,
        fails,
        lost
    };
    using Network = std::function<Fate (std::int64_t)>;

    Fate allArrive (std::int64_t) { return Fate::arrives; }

    // Steps the arbiter every 10 ms, as the voice's clock does, from 0 to `until`; returns
    // every datagram for `port` that left, with its time and text. A datagram that fails is
    // reported to the arbiter as the voice does; a lost one left but never arrives.
    Sends run (const std::vector<Phase>& phases, std::int64_t until, const LampPort& port = port4300,
               const Network& network = allArrive, std::string* lampShows = nullptr)
    {
        LampArbiter arbiter;
        Sends sends;
        size_t phase = 0;

        for (std::int64_t now = 0; now <= until; now += 10)
        {
            auto wishes = phases[phase].wishes;
            const bool phaseStarts = now == phases[phase].from;

            if (! phaseStarts)
                for (auto& w : wishes)
                    w.catchUp = false;
            else if (phases[phase].movedFrom != nullptr)
                arbiter.moved (phases[phase].movedFrom);

            for (const auto& d : arbiter.step (wishes, now))
            {
                if (! (d.to == port))
                    continue;

                const auto fate = network (now);

                if (fate == Fate::fails)
                {
                    arbiter.failed (d);
                    continue;
                }

                sends.emplace_back (now, LampProtocol::stateText (d.state).toStdString());

                if (fate == Fate::arrives && lampShows != nullptr)
                    *lampShows = LampProtocol::stateText (d.state).toStdString();
            }

            if (phase + 1 < phases.size() && now + 10 >= phases[phase + 1].from)
                ++phase;
        }

        return sends;
    }

    std::pair<std::int64_t, std::string> at (std::int64_t ms, const char* text) { return { ms, text }; }

    // `text` every 5 s from `from` up to and including `to`.
    Sends every5s (std::int64_t from, std::int64_t to, const char* text)
    {
        Sends sends;

        for (auto ms = from; ms <= to; ms += 5'000)
            sends.push_back (at (ms, text));

        return sends;
    }

    // The states the lamp has received on port 4300 since the last look, stamped `now`.
    Sends statesAt (lampsim::Simulator& lamp, std::int64_t now)
    {
        lamp.pump (0);
        Sends sends;

        for (auto& s : lamp.statesOnPort (4300))
            sends.emplace_back (now, s);

        lamp.clearReceived();
        return sends;
    }

    Sends operator+ (Sends a, const Sends& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    }
}

//==============================================================================
TEST (LampArbiter, InstancesShareOneVoice)
{
    struct Case
    {
        const char* name;
        std::vector<Phase> phases;
        std::int64_t until;
        Sends expected;
    };

    const Case cases[] = {
        // The Ardour project: the recording track's instance plays 12 s, records 12 s and
        // stops; the second instance sits on a switched-off track and never has audio.
        // OFF is repeated for a minute after the stop.
        { "a second instance that never runs",
          { { 0, { wish (1, play), idle (2) } },
            { 12'000, { wish (1, rec), idle (2) } },
            { 24'000, { wish (1, off), idle (2) } } },
          100'000,
          every5s (0, 10'000, "PLAY:1") + every5s (12'000, 22'000, "REC:1") + every5s (24'000, 79'000, "REC:0") },

        // An idle instance with running audio but a stopped transport cannot pull the lamp down.
        { "one records, one is stopped",
          { { 0, { wish (1, rec), wish (2, off) } } },
          12'000,
          every5s (0, 10'000, "REC:1") },

        // A plug-in scanner instance appears and goes during the take: nothing changes.
        { "a scan instance during a take",
          { { 0, { wish (1, rec) } },
            { 6'000, { wish (1, rec), idle (2) } },
            { 6'500, { wish (1, rec) } } },
          12'000,
          every5s (0, 10'000, "REC:1") },

        { "a recording instance removed while another records",
          { { 0, { wish (1, rec), wish (2, rec) } },
            { 7'000, { wish (2, rec) } } },
          12'000,
          every5s (0, 10'000, "REC:1") },

        { "the recording instance removed while another plays",
          { { 0, { wish (1, rec), wish (2, play) } },
            { 7'000, { wish (2, play) } } },
          12'000,
          { at (0, "REC:1"), at (5'000, "REC:1"), at (7'000, "PLAY:1"), at (12'000, "PLAY:1") } },

        // A minute of OFF, then the lamp is left alone.
        { "the last instance holding the lamp removed",
          { { 0, { wish (1, rec) } },
            { 3'000, {} } },
          120'000,
          Sends { at (0, "REC:1") } + every5s (3'000, 58'000, "REC:0") },

        { "the switch in one instance while another plays",
          { { 0, { wish (1, play), idle (2) } },
            { 3'000, { wish (1, play), wish (2, rec) } },
            { 10'000, { wish (1, play), idle (2) } } },
          16'000,
          { at (0, "PLAY:1"), at (3'000, "REC:1"), at (8'000, "REC:1"), at (10'000, "PLAY:1"), at (15'000, "PLAY:1") } },

        // First contact is never OFF: a host whose audio runs with the transport stopped (a
        // second host, a validator) says nothing until it plays.
        { "audio running, transport stopped",
          { { 0, { wish (1, off) } },
            { 50'000, { wish (1, play) } } },
          56'000,
          { at (50'000, "PLAY:1"), at (55'000, "PLAY:1") } },

        { "a stopped instance whose link comes up",
          { { 0, { wish (1, off) } },
            { 3'000, { wish (1, off, true, studio1, true) } } },
          30'000,
          {} },

        // The host stops calling the audio callback: the instance no longer counts.
        { "the audio stops",
          { { 0, { wish (1, play) } },
            { 2'000, { wish (1, play, false) } } },
          30'000,
          Sends { at (0, "PLAY:1") } + every5s (2'000, 27'000, "REC:0") },

        { "instances that never drove the lamp",
          { { 0, { idle (1), idle (2) } },
            { 3'000, { wish (1, off, false, studio1, true), idle (2) } } },
          60'000,
          {} },

        // A link that comes up (the lamp restarted) hears the state at once, and the repeat
        // counts from there.
        { "a link comes up during a take",
          { { 0, { wish (1, rec) } },
            { 2'340, { wish (1, rec, true, studio1, true) } } },
          8'000,
          { at (0, "REC:1"), at (2'340, "REC:1"), at (7'340, "REC:1") } },

        { "a link comes up after the take, during the minute of OFF",
          { { 0, { wish (1, rec) } },
            { 1'000, { wish (1, off) } },
            { 3'500, { wish (1, off, true, studio1, true) } } },
          12'000,
          { at (0, "REC:1"), at (1'000, "REC:0"), at (3'500, "REC:0"), at (8'500, "REC:0") } },

        // The idle instance's own link comes up late: that is no reason to repeat early.
        { "a link comes up in an instance that never ran",
          { { 0, { wish (1, play), idle (2) } },
            { 2'000, { wish (1, play), wish (2, off, false, studio1, true) } } },
          6'000,
          { at (0, "PLAY:1"), at (5'000, "PLAY:1") } },

        // The studio it leaves no longer records: its lamp goes dark.
        { "the instance moves to another studio",
          { { 0, { wish (1, rec) } },
            { 4'000, { wish (1, rec, true, studio2) } } },
          30'000,
          Sends { at (0, "REC:1") } + every5s (4'000, 29'000, "REC:0") },

        { "a blank, named, broadcast, multicast or zero address is never sent to",
          { { 0, { wish (1, rec, true, { "  ", 4300, false }), wish (2, rec, true, { "lamp.local", 4300, false }), wish (3, rec, true, { "255.255.255.255", 4300, false }), wish (4, rec, true, { "224.0.0.1", 0, true }), wish (5, rec, true, { "0.0.0.0", 4300, false }), wish (6, rec, true, { "127.0.0.1", 70'000, false }) } } },
          10'000,
          {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (run (c.phases, c.until), c.expected) << c.name;
}

TEST (LampArbiter, OnePortHearsOneState)
{
    struct Case
    {
        const char* name;
        std::vector<Phase> phases;
        std::int64_t until;
        std::vector<std::pair<LampPort, Sends>> expected;
    };

    const auto port = [] (int p)
    {
        return LampPort { "127.0.0.1", p };
    };

    const Case cases[] = {
        // An all-studios instance plays, a studio-1 instance is stopped, a studio-2 one records.
        { "mixed instances",
          { { 0, { wish (1, rec, true, studio2), wish (2, play, true, allStudios), wish (3, off, true, studio1) } } },
          5'000,
          { { port (4300), every5s (0, 5'000, "PLAY:1") },
            { port (4301), every5s (0, 5'000, "REC:1") },
            { port (4304), every5s (0, 5'000, "PLAY:1") } } },

        // The studio box goes from STUDIO 1 to ALL STUDIOS and back during a take: the
        // studio-1 lamp never goes dark, the others light while they are addressed.
        { "one instance switches studio 1 -> all -> studio 1 during a take",
          { { 0, { wish (1, rec, true, studio1) } },
            { 3'000, { wish (1, rec, true, allStudios) } },
            { 8'000, { wish (1, rec, true, studio1) } } },
          12'000,
          { { port (4300), every5s (0, 10'000, "REC:1") },
            { port (4302), { at (3'000, "REC:1"), at (8'000, "REC:0") } } } },

        { "two instances: all studios recording, studio 1 stopped",
          { { 0, { wish (1, rec, true, allStudios), wish (2, off, true, studio1) } },
            { 6'000, { wish (1, off, true, allStudios), wish (2, off, true, studio1) } } },
          12'000,
          { { port (4300), { at (0, "REC:1"), at (5'000, "REC:1"), at (6'000, "REC:0"), at (11'000, "REC:0") } },
            { port (4303), { at (0, "REC:1"), at (5'000, "REC:1"), at (6'000, "REC:0"), at (11'000, "REC:0") } } } },

        // A studio-1 instance that never ran beside an all-studios one that never lit
        // anything: nobody speaks.
        { "stopped all-studios and studio instances",
          { { 0, { wish (1, off, true, allStudios), wish (2, off, true, studio1) } } },
          12'000,
          { { port (4300), {} }, { port (4301), {} } } },
    };

    for (const auto& c : cases)
        for (const auto& [p, expected] : c.expected)
            EXPECT_EQ (run (c.phases, c.until, p), expected) << c.name << ", port " << p.port;
}

TEST (LampArbiter, OffArrivesThoughTheFirstTenSecondsAreLost)
{
    // The take ends at 1 s as the Wi-Fi drops for 10 s: every datagram fails to leave, or
    // leaves and is lost. The lamp ends dark either way, and falls quiet a minute later.
    const std::vector<Phase> take { { 0, { wish (1, rec) } }, { 1'000, { wish (1, off) } } };
    const auto dropFor10s = [] (Fate fate)
    {
        return [fate] (std::int64_t ms)
        {
            return ms >= 1'000 && ms < 11'000 ? fate : Fate::arrives;
        };
    };

    for (auto fate : { Fate::fails, Fate::lost })
    {
        std::string lampShows;
        const auto sends = run (take, 180'000, port4300, dropFor10s (fate), &lampShows);
        EXPECT_EQ (lampShows, "REC:0") << (fate == Fate::fails ? "fails" : "lost");
        EXPECT_EQ (sends.back().second, "REC:0");
        EXPECT_LT (sends.back().first, 61'000 + LampTimings::retryMs) << "falls quiet after a minute";
    }

    // Failed sends are not counted as told: tried every second until one leaves, then the
    // minute of repeats goes on from there.
    const auto failing = run (take, 30'000, port4300, dropFor10s (Fate::fails));
    EXPECT_EQ (failing, (Sends { at (0, "REC:1"), at (11'000, "REC:0"), at (16'000, "REC:0"), at (21'000, "REC:0"), at (26'000, "REC:0") }));

    // A REC that fails is retried the same way: the room is live now, not in 5 s.
    const auto recFails = run ({ { 0, { wish (1, rec) } } }, 8'000, port4300,
                               [] (std::int64_t ms)
                               {
                                   return ms < 2'500 ? Fate::fails : Fate::arrives;
                               });
    EXPECT_EQ (recFails, (Sends { at (3'000, "REC:1"), at (8'000, "REC:1") }));
}

TEST (LampArbiter, AnOffThatKeepsFailingIsGivenUpAfterAMinute)
{
    // The take ends at 1 s and from then on nothing leaves (the lamp left the network): the
    // OFF is tried every second within its minute, then never again, whether an instance
    // still names the lamp or none does any more; the one none names is forgotten.
    struct Case
    {
        const char* name;
        bool stillNamed;
    };

    for (const auto& c : { Case { "named", true }, Case { "nobody names it", false } })
    {
        LampArbiter arbiter;
        std::vector<std::int64_t> tries;

        for (std::int64_t now = 0; now <= 180'000; now += 10)
        {
            std::vector<LampWish> wishes;

            if (now < 1'000)
                wishes.push_back (wish (1, rec));
            else if (c.stillNamed || now < 2'000)
                wishes.push_back (wish (1, off));

            for (const auto& d : arbiter.step (wishes, now))
            {
                if (now < 1'000)
                    continue;

                EXPECT_EQ (d.state, off) << c.name << " at " << now;
                tries.push_back (now);
                arbiter.failed (d);
            }
        }

        ASSERT_FALSE (tries.empty()) << c.name;
        EXPECT_EQ (tries.front(), 1'000) << c.name;
        EXPECT_LT (tries.back(), 61'000) << c.name;
        EXPECT_EQ (tries.size(), 60u) << c.name << ": once a second for the minute";
        EXPECT_EQ (arbiter.shownOn (port4300), c.stillNamed ? off : -1) << c.name;
    }
}

TEST (LampArbiter, ALampThatReappearsOrMovesOrWakesIsToldOnlyWhatItShould)
{
    LampArbiter arbiter;
    const LampTarget doorLamp { "127.0.0.2", 4300, false };
    const LampPort doorPort { "127.0.0.2", 4300 };

    const auto texts = [] (const std::vector<LampDatagram>& sent)
    {
        Strings out;

        for (auto& d : sent)
            out.push_back (d.to.address.toStdString() + " " + LampProtocol::stateText (d.state).toStdString());

        return out;
    };

    // A take lit studio 1's lamp, and ended; a minute later the lamp is left alone.
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec) }, 0)), Strings { "127.0.0.1 REC:1" });
    EXPECT_EQ (texts (arbiter.step ({ wish (1, off) }, 1'000)), Strings { "127.0.0.1 REC:0" });

    for (std::int64_t now = 1'010; now <= 70'000; now += 10)
        arbiter.step ({ wish (1, off) }, now);

    EXPECT_EQ (texts (arbiter.step ({ wish (1, off) }, 75'000)), Strings {});

    // It reappears after a silence (an announcement, the machine woke, a link came up):
    // its OFF minute is over, so it is no longer this process's lamp and hears nothing;
    // another machine may light it now. A lamp this process never lit hears nothing either.
    arbiter.catchUp ("127.0.0.1");
    arbiter.catchUp ("127.0.0.2");
    EXPECT_EQ (texts (arbiter.step ({ wish (1, off), wish (1, off, true, doorLamp) }, 75'010)), Strings {});
    EXPECT_EQ (arbiter.shownOn (doorPort), -1);

    arbiter.catchUpAll();
    EXPECT_EQ (texts (arbiter.step ({ wish (1, off, true, studio1, true) }, 75'020)), Strings {});

    // Within the OFF minute of a take a catch-up repeats the OFF.
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec) }, 76'000)), Strings { "127.0.0.1 REC:1" });
    EXPECT_EQ (texts (arbiter.step ({ wish (1, off) }, 77'000)), Strings { "127.0.0.1 REC:0" });
    arbiter.catchUp ("127.0.0.1");
    EXPECT_EQ (texts (arbiter.step ({ wish (1, off) }, 77'010)), Strings { "127.0.0.1 REC:0" });

    // During the next take the lamp moves to 127.0.0.2: the old address keeps the take
    // (it may be the same lamp with a second address, or one whose announcements were
    // lost) and hears its OFF when the take ends.
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec) }, 80'000)), Strings { "127.0.0.1 REC:1" });
    arbiter.moved ("127.0.0.1");
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec, true, doorLamp) }, 80'100)), Strings { "127.0.0.2 REC:1" });

    for (std::int64_t now = 80'110; now < 100'000; now += 10)
        for (auto& d : arbiter.step ({ wish (1, rec, true, doorLamp) }, now))
            EXPECT_EQ (d.state, rec) << now;

    EXPECT_EQ (arbiter.shownOn (port4300), rec);
    EXPECT_EQ (texts (arbiter.step ({ wish (1, off, true, doorLamp) }, 100'000)), (Strings { "127.0.0.1 REC:0", "127.0.0.2 REC:0" }));

    // Moved once dark, it is forgotten with its OFF repeats.
    arbiter.moved ("127.0.0.1");
    EXPECT_EQ (texts (arbiter.step ({ wish (1, off, true, doorLamp) }, 100'010)), Strings {});
    EXPECT_EQ (arbiter.shownOn (port4300), -1);
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec, true, doorLamp) }, 150'000)), Strings { "127.0.0.2 REC:1" });

    // A move that another instance does not follow yet keeps that instance's lamp.
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec, true, doorLamp), wish (2, rec) }, 150'010)), Strings { "127.0.0.1 REC:1" });
    arbiter.moved ("127.0.0.1");
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec, true, doorLamp), wish (2, rec) }, 150'020)), Strings {});
    EXPECT_EQ (arbiter.shownOn (port4300), rec);
}

TEST (LampArbiter, ALitLampOutOfTheWishesFollowsItsTakeToTheEnd)
{
    // Instance 1 records in studio 1 with two lamps, the room's (127.0.0.1) and the
    // door's (127.0.0.2); from 10 s something changes; at 20 s the take ends.
    const LampTarget door { "127.0.0.2", 4300, false };
    const LampTarget doorStudio2 { "127.0.0.2", 4301, false };
    const LampPort doorPort { "127.0.0.2", 4300 };
    const std::vector<LampWish> both { wish (1, rec), wish (1, rec, true, door) };

    const auto recUntil = [] (std::int64_t end)
    {
        return every5s (0, end - 5'000, "REC:1") + every5s (end, 30'000, "REC:0");
    };

    struct Case
    {
        const char* name;
        Phase change;
        std::vector<LampWish> after;   // from 20 s
        LampPort port;
        Sends wanted;
    };

    const std::vector<Case> cases {
        { "the door's announcements are lost: it leaves the instance's lamps",
          { 10'000, { wish (1, rec) } },
          { wish (1, off) },
          doorPort,
          recUntil (20'000) },
        { "the room lamp falls silent and the door lamp takes its address",
          { 10'000, { wish (1, rec, true, door) }, "127.0.0.1" },
          { wish (1, off, true, door) },
          port4300,
          recUntil (20'000) },
        { "another instance that does not play still names the door lamp",
          { 10'000, { wish (1, rec), idle (2, door) } },
          { wish (1, off), idle (2, door) },
          doorPort,
          recUntil (20'000) },
        { "the instance moves to studio 2: the old studio's port goes dark at once",
          { 10'000, { wish (1, rec, true, studio2), wish (1, rec, true, doorStudio2) } },
          { wish (1, off, true, studio2), wish (1, off, true, doorStudio2) },
          doorPort,
          recUntil (10'000) },
        { "the instance is removed",
          { 10'000, {} },
          {},
          doorPort,
          recUntil (10'000) },
    };

    for (const auto& c : cases)
        EXPECT_EQ (run ({ { 0, both }, c.change, { 20'000, c.after } }, 30'000, c.port), c.wanted) << c.name;
}

TEST (LampArbiter, ALampLitAgainAfterItsMinuteShowsItsStudiosTake)
{
    // An all-studios instance played on its lamp and stopped; a minute later another
    // instance records in studio 2 through another lamp, and the first plays again: its
    // lamp's studio 2 port hears the take's REC, never PLAY in a studio that records.
    const LampTarget studio2Elsewhere { "127.0.0.2", 4301, false };

    const auto heard = run ({ { 0, { wish (1, play, true, allStudios) } },
                              { 1'000, { wish (1, off, true, allStudios) } },
                              { 70'000, { wish (1, off, true, allStudios), wish (2, rec, true, studio2Elsewhere) } },
                              { 80'000, { wish (1, play, true, allStudios), wish (2, rec, true, studio2Elsewhere) } } },
                            90'000, port4301);

    EXPECT_EQ (heard, Sends { at (0, "PLAY:1") } + every5s (1'000, 56'000, "REC:0") + every5s (80'000, 90'000, "REC:1"));
}

TEST (LampArbiter, DatagramsPerMinuteDoNotGrowWithInstances)
{
    // One instance records, the rest play, are stopped or never run: the lamp hears REC
    // every 5 s, whatever the number of instances.
    for (int instances : { 1, 10, 100 })
    {
        std::vector<LampWish> wishes { wish (0, rec) };

        for (int i = 1; i < instances; ++i)
            wishes.push_back (i % 3 == 0 ? wish (i, play) : (i % 3 == 1 ? wish (i, off) : idle (i)));

        const auto sends = run ({ { 0, wishes } }, 59'990);
        EXPECT_EQ (sends.size(), 12u) << instances << " instances";

        for (const auto& [ms, text] : sends)
            EXPECT_EQ (text, "REC:1") << instances << " instances, at " << ms;

        // All stop after the take: OFF every 5 s for a minute, then nothing.
        std::vector<LampWish> stopped;

        for (int i = 0; i < instances; ++i)
            stopped.push_back (wish (i, off));

        const auto afterStop = run ({ { 0, wishes }, { 60'000, stopped } }, 179'990);
        const auto inMinute = [&afterStop] (std::int64_t from)
        {
            return std::count_if (afterStop.begin(), afterStop.end(), [from] (auto& s)
                                  {
                                      return s.first >= from && s.first < from + 60'000;
                                  });
        };

        EXPECT_EQ (inMinute (60'000), 12) << instances << " instances";
        EXPECT_EQ (inMinute (120'000), 0) << instances << " instances";
    }
}

TEST (VoiceStalls, OnlyTheVoicesOwnStopsAreExcused)
{
    const std::int64_t t = test::t0;

    // The voice decides every 10 ms up to t, is stopped until t + 2 500, decides every 100 ms
    // (a supervisor stepping it by hand) up to t + 3 000, and is stopped again until t + 4 000.
    VoiceStalls stalls;

    for (auto now = t - 1'000; now <= t; now += 10)
        stalls.stepAt (now);

    for (auto now = t + 2'500; now <= t + 3'000; now += 100)
        stalls.stepAt (now);

    stalls.stepAt (t + 4'000);

    struct Case
    {
        std::int64_t blockMs, excused;
    };

    const Case cases[] = {
        { t - 500, 3'500 },   // before both stops: both excused whole
        { t, 3'500 },
        { t + 1'000, 2'500 },   // the audio thread woke first, mid-stop: only what followed
        { t + 2'600, 1'000 },   // between the stops: steps 100 ms apart are no stop
        { t + 3'000, 1'000 },
        { t + 4'000, 0 },   // after the last decision
    };

    for (const auto& c : cases)
        EXPECT_EQ (stalls.stalledSince (c.blockMs), c.excused) << "block at t + " << c.blockMs - t;
}

TEST (HeardLamps, RemembersWhoSpokeForWhichStudio)
{
    HeardLamps heard;
    const std::int64_t t = test::t0;

    // A first word and a word after 10 s of silence are returns; a word 9.99 s later is not.
    EXPECT_TRUE (heard.heard ("127.0.0.1", 1, t));
    EXPECT_FALSE (heard.heard ("127.0.0.1", 1, t + 9'990));
    EXPECT_TRUE (heard.heard ("127.0.0.1", 1, t + 19'990));
    EXPECT_TRUE (heard.heard ("127.0.0.2", 2, t + 19'990));
    EXPECT_TRUE (heard.heard ("127.0.0.3", HeardLamps::notAnAnnouncement, t + 19'990));
    heard.heard ("127.0.0.4", 1, t + 20'000);

    struct Case
    {
        int studio;
        std::int64_t now;
        std::vector<juce::String> announcing;
    };

    const Case cases[] = {
        { 1, t + 20'000, { "127.0.0.1", "127.0.0.4" } },   // oldest acquaintance first
        { 2, t + 20'000, { "127.0.0.2" } },
        { 0, t + 20'000, { "127.0.0.1", "127.0.0.2", "127.0.0.4" } },   // a reply is no announcement
        { 3, t + 20'000, {} },
        { 1, t + 54'990, { "127.0.0.1", "127.0.0.4" } },   // 35 s after the last word
        { 1, t + 55'000, { "127.0.0.4" } },
        { 1, t + 55'001, {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (heard.announcing (c.studio, c.now), c.announcing) << "studio " << c.studio << " at +" << c.now - t;

    EXPECT_TRUE (heard.wasHeard ("127.0.0.3"));
    EXPECT_FALSE (heard.wasHeard ("127.0.0.9"));
    EXPECT_TRUE (heard.isFresh ("127.0.0.3", t + 54'990));
    EXPECT_FALSE (heard.isFresh ("127.0.0.3", t + 55'000));

    // A flood of addresses keeps a bounded few, the most recent.
    for (int i = 0; i < 1'000; ++i)
        heard.heard ("127.1." + juce::String (i / 250) + "." + juce::String (i % 250), 1, t + 60'000 + i);

    EXPECT_EQ (heard.announcing (1, t + 61'000).size(), HeardLamps::maxLamps);
    EXPECT_FALSE (heard.wasHeard ("127.0.0.1"));
}

//==============================================================================
// One voice and one instance's transport, against a simulated lamp on loopback (studio 1,
// port 4300), with time driven by hand: the audio thread's blocks and the voice's
// decisions at chosen times.
class VoiceAndTransport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lamp = test::openStudioLamp();
        ASSERT_NE (lamp, nullptr);
        instance = voice.add ({ &transport, nullptr });
        voice.publish (instance, { studio1 }, false);
    }

    void block (std::int64_t now)
    {
        transport.sample (&head, false, now);
    }

    // The voice decides at `now`; returns what the lamp received.
    Sends step (std::int64_t now)
    {
        voice.step (now);
        return statesAt (*lamp, now);
    }

    // Blocks and decisions every 10 ms from `from` up to and including `to`.
    Sends run (std::int64_t from, std::int64_t to, bool blocks = true)
    {
        Sends sends;

        for (auto now = from; now <= to; now += 10)
        {
            if (blocks)
                block (now);

            sends = sends + step (now);
        }

        return sends;
    }

    std::unique_ptr<lampsim::Simulator> lamp;
    test::FakePlayHead head;
    TransportSample transport;
    LampVoice voice;
    int instance = 0;
    const std::int64_t t = test::t0;
};

TEST_F (VoiceAndTransport, AWholeProcessFrozenMidTakeKeepsRec)
{
    head.playing = head.recording = true;
    EXPECT_EQ (run (t, t + 1'000), (Sends { at (t, "REC:1") }));

    // Nothing runs for 2.5 s (SIGSTOP, a debugger, swap). On waking the voice's thread runs
    // first, before the audio thread has had a chance: the lamp stays red.
    const auto woke = t + 3'500;
    EXPECT_EQ (step (woke), Sends {});
    EXPECT_EQ (step (woke + 10), Sends {});
    EXPECT_EQ (run (woke + 20, woke + 4'000), (Sends { at (t + 5'000, "REC:1") })) << "only the repeat";

    // Woken, a host that never calls the audio callback again goes dark 1.5 s after its last
    // block, counting only the time the process ran.
    const auto lastBlock = woke + 4'000;
    const auto frozenAgain = lastBlock + 200;
    const auto wokeAgain = frozenAgain + 2'500;
    EXPECT_EQ (run (lastBlock + 10, frozenAgain, false), Sends {});
    EXPECT_EQ (run (wokeAgain, wokeAgain + 1'290, false), (Sends { at (wokeAgain, "REC:1") })) << "the repeat due while frozen";
    EXPECT_EQ (run (wokeAgain + 1'300, wokeAgain + 1'400, false), (Sends { at (wokeAgain + 1'300, "REC:0") }));
}

TEST_F (VoiceAndTransport, ABlockStartingWhileTheVoiceDecidesShowsNoPlay)
{
    // A play head that answers only when the test lets it, as a host's getPosition() that
    // is slow after a stall.
    struct SlowPlayHead : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            asked.raise();
            answer.waitFor();
            PositionInfo info;
            info.setIsPlaying (true);
            info.setIsRecording (true);
            return info;
        }

        mutable test::Signal asked, answer;
    };

    head.playing = head.recording = true;
    EXPECT_EQ (run (t, t + 500), (Sends { at (t, "REC:1") }));

    // The audio thread stalls for a second mid-take; the voice goes on deciding.
    EXPECT_EQ (run (t + 510, t + 1'500, false), Sends {});

    // Then a block starts and waits inside getPosition() while the voice decides.
    SlowPlayHead slow;
    std::thread audio ([this, &slow]
                       {
                           transport.sample (&slow, false, t + 1'510);
                       });
    const bool asked = slow.asked.waitFor();
    const auto during = step (t + 1'515);
    slow.answer.raise();
    audio.join();
    ASSERT_TRUE (asked);

    EXPECT_EQ (during, Sends {}) << "the new block time paired with the old recording time read as PLAY";
    EXPECT_EQ (run (t + 1'520, t + 2'000), Sends {});
}

TEST_F (VoiceAndTransport, EveryAnnouncementOfALitLampIsAnsweredWithItsState)
{
    // A take, and the lamp's announcements in the shapes the studio day found: each one may
    // be the first word of a lamp that rebooted dark, so it hears REC at the same decision,
    // whatever its announcements did before. A flood from its address gets at most one
    // answer a second. Between answers the 5 s repeats go on as ever.
    struct Row
    {
        const char* shape;
        std::vector<std::int64_t> announcedAt;   // ms after the row starts
        Sends heard;                             // what the lamp hears meanwhile
    };

    const auto recAt = [] (std::vector<std::int64_t> times)
    {
        Sends sends;

        for (auto ms : times)
            sends.push_back (at (ms, "REC:1"));

        return sends;
    };

    const auto sorted = [] (Sends sends)
    {
        std::sort (sends.begin(), sends.end());
        return sends;
    };

    const Row rows[] = {
        { "on its rhythm", { 0, 2'000, 4'000, 6'000 }, recAt ({ 0, 2'000, 4'000, 6'000 }) },
        // Lost for 93 s, back, then a reboot: 6 s is far below the 93 s gap it had before and
        // below the 10 s of silence that made a return.
        { "a reboot after a lost stretch", { 0, 93'000, 99'000, 101'000 }, sorted (recAt ({ 0, 93'000, 98'000, 99'000, 101'000 }) + every5s (5'000, 90'000, "REC:1")) },
        // Two reboots within ten seconds: 4 s, then 4.5 s of silence.
        { "two reboots in a row", { 0, 2'000, 6'000, 10'500 }, recAt ({ 0, 2'000, 6'000, 10'500 }) },
        // Forged announcements from its address.
        { "a flood", { 0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1'000, 1'100, 1'500, 1'900, 2'000, 2'100, 2'900, 3'000 }, recAt ({ 0, 1'000, 2'000, 3'000 }) },
    };

    head.playing = head.recording = true;
    auto now = t;
    ASSERT_EQ (run (now, now + 100), (Sends { at (now, "REC:1") }));

    test::UdpPeer lampsAddress ("127.0.0.1");
    ASSERT_TRUE (lampsAddress.bound);

    const auto announce = [&]
    {
        return lampsAddress.sendTo (TolvoAudioProcessor::announcePort, "TOLVO_IP:127.0.0.1 STUDIO:1");
    };

    for (const auto& row : rows)
    {
        // Apart from the row before: its answers and repeats are over.
        const auto start = now + 20'000;
        run (now + 10, start - 10);
        Sends heard;

        for (now = start; now <= start + row.announcedAt.back(); now += 10)
        {
            block (now);

            if (std::find (row.announcedAt.begin(), row.announcedAt.end(), now - start) != row.announcedAt.end())
            {
                ASSERT_TRUE (announce());
            }

            for (auto& [when, text] : step (now))
                heard.push_back (at (when - start, text.c_str()));
        }

        EXPECT_EQ (heard, row.heard) << row.shape;
    }

    // Once the take is over and the lamp dark, an announcement earns nothing: a lamp that
    // rebooted is dark already, and its OFF repeats go on as before.
    head.playing = head.recording = false;
    run (now, now + 1'000);
    now += 1'010;
    block (now);
    ASSERT_TRUE (announce());
    EXPECT_EQ (step (now), Sends {});
}

// Processors in one process against a simulated lamp on loopback (studio 1, port 4300),
// with driven time.
class SharedLamp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lamp = test::openStudioLamp();
        ASSERT_NE (lamp, nullptr);
    }

    static std::unique_ptr<TolvoAudioProcessor> instance()
    {
        auto p = std::make_unique<TolvoAudioProcessor>();
        p->config.espIp = "127.0.0.1";
        return p;
    }

    // Every instance drives at `now`; the recording one has had a recording block.
    Sends tickAll (std::int64_t now, std::vector<TolvoAudioProcessor*> instances, TolvoAudioProcessor* recording)
    {
        if (recording != nullptr)
        {
            recording->transport.lastBlockMs = now;
            recording->transport.lastRecMs = now;
            recording->transport.hostPlaying = true;
        }

        for (auto* p : instances)
            p->driveLamp (now);

        return received (now);
    }

    Sends received (std::int64_t now)
    {
        return statesAt (*lamp, now);
    }

    test::ScopedCleanSettings cleanSettings;
    std::unique_ptr<lampsim::Simulator> lamp;
    const std::int64_t t = test::t0;
};

TEST_F (SharedLamp, AStudioMoveAndATransportChangeAreOneDecision)
{
    // An all-studios instance, stopped, drives its lamp (studio 1) and every lamp heard, here
    // the lamp of studio 5. The user moves it to studio 1 (in the window, or by restoring a
    // project) as the host starts playing: the voice's next decision, which reads the
    // transport at once, must already use the new studio, so studio 5 hears nothing.
    struct Row
    {
        const char* move;
        std::function<void (TolvoAudioProcessor&)> toStudio1;
    };

    const Row rows[] = {
        { "the window", [] (TolvoAudioProcessor& p)
          {
              p.chooseStudio (1);
          } },
        { "a restored project", [] (TolvoAudioProcessor& p)
          {
              const auto block = test::rawBlock (R"(<?xml version="1.0" encoding="UTF-8"?><TolvoState ip="127.0.0.1" studio="1"/>)");
              p.setStateInformation (block.getData(), (int) block.getSize());
          } },
    };

    lampsim::Options options;
    options.address = "127.0.0.2";
    options.studio = 5;
    options.configPort = 0;
    auto studio5 = test::openLamp (options);
    ASSERT_NE (studio5, nullptr);

    // Keeps the process's voice between the rows.
    const auto holder = instance();
    auto now = t;

    for (const auto& row : rows)
    {
        auto p = instance();
        {
            const GuardLock::Held held (configLock);
            p->config.studio = 0;
        }

        for (const auto until = now + 500; now < until; now += 100)
        {
            studio5->announceNow();
            p->transport.lastBlockMs = now;
            p->runTimerTick (now);
        }

        studio5->pump (0);
        ASSERT_EQ (studio5->statesOnPort (4304), Strings {}) << row.move;
        studio5->clearReceived();
        received (now);

        row.toStudio1 (*p);
        p->transport.lastBlockMs = now;
        p->transport.hostPlaying = true;
        p->voice->step (now);

        studio5->pump (0);
        EXPECT_EQ (studio5->statesOnPort (4304), Strings {}) << row.move;
        EXPECT_EQ (received (now), (Sends { at (now, "PLAY:1") })) << row.move;
        now += 60'000;
    }
}

TEST_F (SharedLamp, ScanInstanceDuringATakeNeverTouchesTheLamp)
{
    auto recorder = instance();
    Sends sends;

    for (auto now = t; now < t + 12'000; now += 100)
    {
        auto got = tickAll (now, { recorder.get() }, recorder.get());
        sends.insert (sends.end(), got.begin(), got.end());

        // A host's scanner loads the saved lamp, looks at the plug-in and destroys it.
        if (now == t + 6'000)
        {
            auto scan = instance();
            scan->tick (now);
            scan.reset();
            got = received (now);
            sends.insert (sends.end(), got.begin(), got.end());
        }
    }

    EXPECT_EQ (sends, (Sends { at (t, "REC:1"), at (t + 5'000, "REC:1"), at (t + 10'000, "REC:1") }));
}

TEST_F (SharedLamp, RemovingAnInstanceDarkensOnlyALampNoOneElseHolds)
{
    auto a = instance();
    auto b = instance();
    b->transport.hostPlaying = true;

    // a records, b plays: removing b changes nothing; removing a leaves... nobody: OFF.
    b->transport.lastBlockMs = t;
    EXPECT_EQ (tickAll (t, { a.get(), b.get() }, a.get()), (Sends { at (t, "REC:1") }));

    b.reset();
    EXPECT_EQ (received (t + 50), Sends {});

    a->driveLamp (t + 100);
    a.reset();
    EXPECT_EQ (received (t + 150), (Sends { at (t + 150, "REC:0") }));

    // An instance that only ever sat there is removed in silence, even with a lamp known.
    auto never = instance();
    never->tick (t + 200);
    never.reset();
    EXPECT_EQ (received (t + 300), Sends {});
}

TEST_F (SharedLamp, TheLastRemovalsOffArrivesThoughItsFirstIsLost)
{
    // The OFFs the lamp receives from now on, with their arrival times (steady clock, ms):
    // until `count` came, or for `limit`.
    const auto offs = [this] (size_t count, std::chrono::milliseconds limit)
    {
        std::vector<std::int64_t> arrivals;
        const auto end = std::chrono::steady_clock::now() + limit;

        while (arrivals.size() < count && std::chrono::steady_clock::now() < end)
        {
            lamp->pump (20);

            for (const auto& r : lamp->received())
                if (r.localPort == 4300)
                {
                    EXPECT_EQ (r.text, "REC:0");
                    arrivals.push_back (r.atMs);
                }

            lamp->clearReceived();
        }

        return arrivals;
    };

    const auto steadyMs = []
    {
        return (std::int64_t) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
    };

    // The project closes mid-take: the last instance goes, and the voice with it.
    auto recorder = instance();
    EXPECT_EQ (tickAll (t, { recorder.get() }, recorder.get()), (Sends { at (t, "REC:1") }));
    const auto removedAt = steadyMs();
    recorder.reset();

    // The first OFF left before the removal returned, and only it: the repeats do not hold
    // the message thread. It is lost on the way.
    EXPECT_EQ (received (t + 10), (Sends { at (t + 10, "REC:0") }));

    const auto owed = std::size (LampTimings::farewellRepeatsAtMs);
    const auto repeats = offs (owed, std::chrono::seconds (3));
    ASSERT_EQ (repeats.size(), owed);
    EXPECT_GE (repeats.front() - removedAt, 50) << "a repeat too close to the first shares its fate";
    EXPECT_GE (repeats.back() - repeats.front(), 300) << "spread over a few hundred milliseconds";
    EXPECT_TRUE (offs (1, std::chrono::milliseconds (300)).empty()) << "then the lamp is left alone";

    // A project opened again at once speaks for the process: the old voice's repeats stop.
    auto again = instance();
    EXPECT_EQ (tickAll (t + 20, { again.get() }, again.get()), (Sends { at (t + 20, "REC:1") }));
    again.reset();
    EXPECT_EQ (received (t + 30), (Sends { at (t + 30, "REC:0") }));
    auto third = instance();
    EXPECT_TRUE (offs (1, std::chrono::milliseconds (700)).empty());
}

TEST_F (SharedLamp, TheSwitchInOneInstanceLightsOverAnotherThatPlays)
{
    auto player = instance();
    auto other = instance();
    player->transport.hostPlaying = true;

    const auto tick = [&] (std::int64_t now)
    {
        player->transport.lastBlockMs = now;
        player->driveLamp (now);
        other->driveLamp (now);
        return received (now);
    };

    EXPECT_EQ (tick (t), (Sends { at (t, "PLAY:1") }));
    other->manualParam->setValueNotifyingHost (1.0f);
    EXPECT_EQ (tick (t + 100), (Sends { at (t + 100, "REC:1") }));
    EXPECT_EQ (tick (t + 200), Sends {});
    other->manualParam->setValueNotifyingHost (0.0f);
    EXPECT_EQ (tick (t + 300), (Sends { at (t + 300, "PLAY:1") }));
}

TEST_F (SharedLamp, AHundredInstancesSendWhatOneSends)
{
    for (int count : { 1, 100 })
    {
        std::vector<std::unique_ptr<TolvoAudioProcessor>> instances;

        for (int i = 0; i < count; ++i)
            instances.push_back (instance());

        std::vector<TolvoAudioProcessor*> all;

        for (auto& p : instances)
        {
            p->transport.lastBlockMs = t;   // running audio, stopped transport
            all.push_back (p.get());
        }

        Sends sends;

        for (auto now = t; now < t + 60'000; now += 100)
        {
            auto got = tickAll (now, all, instances.front().get());
            sends.insert (sends.end(), got.begin(), got.end());

            for (auto* p : all)
                p->transport.lastBlockMs = now;
        }

        EXPECT_EQ (sends.size(), 12u) << count << " instances";
        instances.clear();
        lamp->pump (0);
        EXPECT_EQ (lamp->statesOnPort (4300), Strings { "REC:0" }) << count << " instances removed";
        lamp->clearReceived();
    }
}

//==============================================================================
// The voice's own clock thread, two audio threads, a host's state calls and the
// supervisor's ticks, all at once, with instances coming and going (run under
// ThreadSanitizer too, by the tsan preset).
TEST (Threads, VoiceClockAudioStateCallsAndTicksTogether)
{
    test::ScopedCleanSettings clean;
    ScopedVoiceClock clock;

    lampsim::Options options;
    options.address = "192.168.4.1";
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);
    lamp->startThread();

    TolvoAudioProcessor recorder, player;
    ASSERT_TRUE (recorder.voice->hasOwnClock());
    std::atomic<bool> stop { false };
    std::atomic<int> restores { 0 };

    const auto runAudio = [&stop] (TolvoAudioProcessor& p, bool recording)
    {
        test::FakePlayHead head;
        head.playing = true;
        head.recording = recording;
        p.setPlayHead (&head);

        while (! stop)
        {
            test::runBlock (p);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        p.setPlayHead (nullptr);
    };

    std::thread audio1 ([&]
                        {
                            runAudio (recorder, true);
                        });
    std::thread audio2 ([&]
                        {
                            runAudio (player, false);
                        });

    std::thread host ([&]
                      {
                          while (! stop)
                          {
                              juce::MemoryBlock block;
                              recorder.getStateInformation (block);
                              recorder.setStateInformation (block.getData(), (int) block.getSize());
                              player.setStateInformation (block.getData(), (int) block.getSize());
                              ++restores;
                              std::this_thread::sleep_for (std::chrono::milliseconds (1));
                          }
                      });

    // The message thread: both supervisors tick, and a scan instance comes and goes.
    int ticks = 0;

    while (ticks < 200 || restores < 50)
    {
        if (recorder.runTimerTick (TolvoAudioProcessor::nowMs()))
            ++ticks;

        player.runTimerTick (TolvoAudioProcessor::nowMs());

        if (ticks % 50 == 25)
        {
            TolvoAudioProcessor scan;
            scan.runTimerTick (TolvoAudioProcessor::nowMs());
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    stop = true;
    host.join();
    audio1.join();
    audio2.join();
    lamp->stopThread();

    EXPECT_GE (restores.load(), 50);
    EXPECT_EQ (recorder.config.espIp, "192.168.4.1");

    // The lamp was found and held at REC throughout: nothing idle pulled it down.
    Strings states;

    for (auto& r : lamp->received())
        if (r.localPort == 4300 && lampcore::lightFor (r.text))
            states.push_back (r.text);

    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.front(), "REC:1");
    EXPECT_EQ (std::count (states.begin(), states.end(), "REC:1"), (std::ptrdiff_t) states.size());
    recorder.config.espIp = {};
    player.config.espIp = {};
}

TEST (LampArbiter, ALampMovedToAStudioHearsThatStudiosState)
{
    LampArbiter arbiter;
    const auto texts = [] (const std::vector<LampDatagram>& sent)
    {
        Strings out;

        for (auto& d : sent)
            out.push_back (d.to.address.toStdString() + ":" + std::to_string (d.to.port) + " " + LampProtocol::stateText (d.state).toStdString());

        return out;
    };

    // Studio 1 records on the lamp; another instance moves the lamp to studio 2, where
    // nothing plays: after a moment to listen there, it hears OFF on studio 2's port.
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec) }, 1'000)), Strings { "127.0.0.1:4300 REC:1" });
    arbiter.adopt (port4301, 1'000);
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec) }, 1'010)), Strings {});
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec) }, 1'060)), Strings { "127.0.0.1:4301 REC:0" });

    // Moved back to studio 1 mid-take, it hears REC there again; moved to studio 2 while
    // studio 2 records, REC at once, though no instance names the lamp for studio 2 yet.
    arbiter.adopt (port4300, 2'000);
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec) }, 2'060)), Strings { "127.0.0.1:4300 REC:1" });
    arbiter.adopt (port4301, 3'000);
    EXPECT_EQ (texts (arbiter.step ({ wish (1, rec), wish (2, rec, true, LampTarget { "127.0.0.9", 4301, false }) }, 3'060)),
               (Strings { "127.0.0.1:4301 REC:1", "127.0.0.9:4301 REC:1" }));
}
