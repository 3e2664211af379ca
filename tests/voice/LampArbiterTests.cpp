/*
 * Checks the arbiter's two pure steps against tables of hand-made input. Small builders make a
 * port's record and the demand on it, with ages counted back from a fixed now, and wrappers such
 * as caughtUp() or left() add one condition to either. The first table gives each pair to decide()
 * and compares the shown state, the send and forget flags, and the record handed back with the one
 * put in. The last test goes the other way: it feeds wishes to combine() and reads back the demand
 * on single ports. No clock or socket is involved, so each row stands alone.
 */
#include "voice/LampArbiter.h"
#include "protocol/LampTimings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// decide() and combine() one step at a time, from hand-made records: the LampArbiter tests
// in LampVoiceTests.cpp run the same rules over time through step().
namespace
{
    using Shown = LampArbiter::Shown;
    using Lamp = LampArbiter::Lamp;
    using Demand = LampArbiter::Demand;

    // Large enough that every age taken from it stays a positive time: darkFor (30'000, 100) gives
    // offSinceMs 570'000 and lastSendMs 599'900.
    constexpr std::int64_t now = 600'000;
    // The order matters: where wishes meet on one port the higher one wins, so REC beats PLAY and
    // PLAY beats OFF.
    constexpr int off = 0, play = 1, rec = 2;

    Lamp undecided() { return {}; }

    // Lit since long ago; its latest datagram went sentAgo ms before now.
    Lamp showing (Shown shown, std::int64_t sentAgo, bool told = true)
    {
        Lamp lamp;
        lamp.shown = shown;
        // False stands for a latest datagram that did not leave, which makes the shorter retryMs
        // count instead of repeatMs.
        lamp.told = told;
        lamp.lastSendMs = now - sentAgo;
        // Left over from an earlier dark spell. A decision that keeps the lamp lit must hand it
        // back unchanged, and one that darkens it must replace it with now.
        lamp.offSinceMs = 1000;
        return lamp;
    }

    // The two ages are independent: the first places the lamp in or past its OFF minute, the
    // second says how recently OFF was last sent or repeated.
    Lamp darkFor (std::int64_t offAgo, std::int64_t sentAgo, bool told = true)
    {
        auto lamp = showing (Shown::Off, sentAgo, told);
        lamp.offSinceMs = now - offAgo;
        return lamp;
    }

    // The catch-up kept in the port's own record, which decide() clears once it has acted;
    // linkUp() sets the one that arrives with the demand.
    Lamp caughtUp (Lamp lamp)
    {
        lamp.catchUp = true;
        return lamp;
    }

    // Without answeredAgo the lamp has never been answered, so no gap holds the answer back.
    Lamp announced (Lamp lamp, std::optional<std::int64_t> answeredAgo = std::nullopt)
    {
        lamp.answerDue = true;

        if (answeredAgo.has_value())
            lamp.lastAnswerMs = now - *answeredAgo;

        return lamp;
    }

    Lamp movingStudios (Lamp lamp)
    {
        // One millisecond past now is the smallest value that still counts as moving, since the
        // quiet time ends when now reaches it.
        lamp.quietUntilMs = now + 1;
        return lamp;
    }

    // No wish names the port, and no counting instance wants its studio's port.
    Demand nobody() { return {}; }

    // Named by counting instances that wish `state`, none wishing more on the studio's port.
    Demand wished (int state, std::optional<int> studio = std::nullopt)
    {
        Demand demand;
        demand.named = true;
        demand.wished = state;
        // A separate studio value lets the two differ: wished (play, rec) is a port asked to show
        // PLAY while its studio's port number is wanted at REC.
        demand.studio = studio.value_or (state);
        return demand;
    }

    // Named only by instances that have no say (a scan, a switched-off track).
    Demand namedIdle (std::optional<int> studio = std::nullopt)
    {
        Demand demand;
        demand.named = true;
        demand.studio = studio;
        return demand;
    }

    // Out of the wishes, while counting instances want `state` on its studio's port elsewhere.
    Demand studioOnly (int state)
    {
        Demand demand;
        demand.studio = state;
        return demand;
    }

    Demand linkUp (Demand demand)
    {
        demand.catchUp = true;
        return demand;
    }

    // Says that the lamp's address has moved away. The port is then dropped without waiting for
    // the OFF minute, but only if it is not lit and no wish names it.
    Demand left (Demand demand)
    {
        demand.addressLeft = true;
        return demand;
    }

    // Gives failures readable words instead of enum numbers.
    const char* nameOf (Shown shown)
    {
        switch (shown)
        {
            case Shown::Undecided: return "undecided";
            case Shown::Off: return "off";
            case Shown::Play: return "play";
            case Shown::Rec: return "rec";
        }

        return "?";
    }
}

//==============================================================================
TEST (LampArbiter, DecidesOnePortFromItsRecordAndTheDemand)
{
    struct Case
    {
        const char* name;
        Lamp lamp;
        Demand demand;
        Shown shown;
        bool send;
        bool forget;
    };

    // Limits are tested in pairs, one millisecond short and exactly on time, because a wait is
    // over when the age equals it. A name starting with dots continues the row above. The least
    // obvious row is wished (play, rec) after the OFF minute: the port's own PLAY is what allows
    // it to light again, but once lit it shows its studio's REC. With namedIdle (rec) nothing of
    // its own lights it, so it stays dark, and being named keeps it from being forgotten.
    const Case cases[] = {
        { "a first REC goes out", undecided(), wished (rec), Shown::Rec, true, false },
        { "a REC is not repeated within 5 s", showing (Shown::Rec, LampTimings::repeatMs - 1), wished (rec), Shown::Rec, false, false },
        { "a REC is repeated after 5 s", showing (Shown::Rec, LampTimings::repeatMs), wished (rec), Shown::Rec, true, false },
        { "a REC that did not leave is tried again after a second", showing (Shown::Rec, LampTimings::retryMs, false), wished (rec), Shown::Rec, true, false },
        { "... not sooner", showing (Shown::Rec, LampTimings::retryMs - 1, false), wished (rec), Shown::Rec, false, false },
        { "REC to PLAY goes out at once", showing (Shown::Rec, 10), wished (play), Shown::Play, true, false },
        { "the take's end goes out at once", showing (Shown::Rec, 10), wished (off), Shown::Off, true, false },
        { "a named port no counting instance wants goes dark", showing (Shown::Play, 10), namedIdle(), Shown::Off, true, false },
        { "an OFF is repeated within its minute", darkFor (30'000, LampTimings::repeatMs), wished (off), Shown::Off, true, false },
        { "an OFF that never left is given up after its minute", darkFor (LampTimings::offRepeatForMs, LampTimings::retryMs, false), wished (off), Shown::Off, false, false },
        { "a dark port no one names is kept within its minute", darkFor (LampTimings::offRepeatForMs - 10, 100), nobody(), Shown::Off, false, false },
        { "... and forgotten after it", darkFor (LampTimings::offRepeatForMs, 100), nobody(), Shown::Off, false, true },
        { "a lit port out of the wishes follows its studio's take", showing (Shown::Rec, 100), studioOnly (rec), Shown::Rec, false, false },
        { "... and goes dark with it", showing (Shown::Rec, 100), nobody(), Shown::Off, true, false },
        { "within its OFF minute the next take of its studio lights it", darkFor (30'000, 100), studioOnly (rec), Shown::Rec, true, false },
        { "after its minute another take of its studio is not its", darkFor (LampTimings::offRepeatForMs, 100), studioOnly (rec), Shown::Off, false, true },
        { "... nor while an idle instance names it", darkFor (LampTimings::offRepeatForMs, 100), namedIdle (rec), Shown::Off, false, false },
        { "lit again after its minute, it shows its studio's take", darkFor (LampTimings::offRepeatForMs, 100), wished (play, rec), Shown::Rec, true, false },
        { "a lit lamp that caught up hears its state", caughtUp (showing (Shown::Rec, 100)), wished (rec), Shown::Rec, true, false },
        { "a link that comes up tells a lamp in its OFF minute", darkFor (30'000, 100), linkUp (wished (off)), Shown::Off, true, false },
        { "a catch-up after the OFF minute sends nothing", caughtUp (darkFor (LampTimings::offRepeatForMs, 100)), linkUp (wished (off)), Shown::Off, false, false },
        { "an announcement of a lit lamp is answered", announced (showing (Shown::Rec, 100)), wished (rec), Shown::Rec, true, false },
        { "... at most once a second", announced (showing (Shown::Rec, 100), LampTimings::answerGapMs - 1), wished (rec), Shown::Rec, false, false },
        { "... and again after it", announced (showing (Shown::Rec, 100), LampTimings::answerGapMs), wished (rec), Shown::Rec, true, false },
        { "nothing goes out while its lamp moves studios", movingStudios (caughtUp (undecided())), wished (rec), Shown::Undecided, false, false },
        { "a port adopted unlit hears its studio's OFF", undecided(), studioOnly (off), Shown::Off, true, false },
        { "a port adopted unlit hears its studio's take", undecided(), studioOnly (rec), Shown::Rec, true, false },
        { "a dark port whose lamp moved away is forgotten at once", darkFor (1000, 1000), left (nobody()), Shown::Off, false, true },
        { "... even one still moving studios", movingStudios (undecided()), left (nobody()), Shown::Undecided, false, true },
        { "a lit one follows its take to the end first", showing (Shown::Rec, 100), left (studioOnly (rec)), Shown::Rec, false, false },
        { "a dark one still named stays", darkFor (1000, 1000), left (wished (off)), Shown::Off, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto d = LampArbiter::decide (c.lamp, c.demand, now);

        EXPECT_EQ (nameOf (d.lamp.shown), std::string (nameOf (c.shown)));
        EXPECT_EQ (d.send, c.send);
        EXPECT_EQ (d.forget, c.forget);

        // Only the state and the two flags are settled for a forgotten port; what its record still
        // holds is left open.
        if (d.forget)
            continue;

        // What a send leaves behind is the same for every reason to send.
        if (d.send)
        {
            EXPECT_EQ (d.lamp.lastSendMs, now);
            EXPECT_TRUE (d.lamp.told);
            EXPECT_FALSE (d.lamp.answerDue);
        }
        else
        {
            // A decision that sends nothing must not touch these, or the wait for the next repeat
            // or retry would start again each time.
            EXPECT_EQ (d.lamp.lastSendMs, c.lamp.lastSendMs);
            EXPECT_EQ (d.lamp.told, c.lamp.told);
        }

        // The OFF minute starts when the lamp goes dark, not when OFF is repeated.
        const bool wentDark = d.lamp.shown == Shown::Off && c.lamp.shown != Shown::Off;
        // Going from undecided to OFF counts as going dark too. A repeated OFF does not: darkFor
        // (30'000, ...) keeps 570'000 even when it sends.
        EXPECT_EQ (d.lamp.offSinceMs, wentDark ? now : c.lamp.offSinceMs);

        // A catch-up is used up by any decision, but waits out a studio move.
        EXPECT_EQ (d.lamp.catchUp, now < c.lamp.quietUntilMs && c.lamp.catchUp);
    }
}

TEST (LampArbiter, AnAnswerIsStampedOnlyWhenItIsWhatSends)
{
    // Answered: the next announcement waits a second. A change that sends anyway leaves the
    // answer's stamp alone, so an announcement right after it is still answered.
    const auto answered = LampArbiter::decide (announced (showing (Shown::Rec, 100)), wished (rec), now);
    ASSERT_TRUE (answered.send);
    EXPECT_EQ (answered.lamp.lastAnswerMs, std::optional<std::int64_t> (now));

    // REC turns to PLAY here, so the change is the reason to send. The stamp stays at 595'000, yet
    // answerDue is cleared, because the lamp has now heard its state.
    const auto changed = LampArbiter::decide (announced (showing (Shown::Rec, 100), 5000), wished (play), now);
    ASSERT_TRUE (changed.send);
    EXPECT_EQ (changed.lamp.lastAnswerMs, std::optional<std::int64_t> (now - 5000));
    EXPECT_FALSE (changed.lamp.answerDue);
}

TEST (LampArbiter, CombinesTheWishesPerPortAndPerStudio)
{
    const LampTarget door { "10.0.0.7", 4300, false };
    const LampTarget booth { "10.0.0.7", 4301, false };
    const LampTarget everywhere { "10.0.0.8", 0, true };
    const LampTarget byName { "lamp.local", 4300, false };

    const std::vector<LampWish> wishes = {
        { 1, door, play, true, false },
        { 2, door, rec, true, false },
        { 3, booth, rec, false, true },   // no say: neither its REC nor its link counts
        { 4, everywhere, play, true, true },
        { 5, byName, rec, true, true },   // no address to send to: left out
    };

    const auto demands = LampArbiter::combine (wishes);

    struct Case
    {
        LampPort port;
        bool named;
        int wished;
        bool catchUp;
        std::optional<int> studio;
    };

    const Case cases[] = {
        { { "10.0.0.7", 4300 }, true, rec, false, rec },
        { { "10.0.0.7", 4301 }, true, off, false, play },
        { { "10.0.0.8", 4300 }, true, play, true, rec },
        { { "10.0.0.8", 4304 }, true, play, true, play },
        { { "10.0.0.9", 4302 }, false, off, false, play },
        { { "lamp.local", 4300 }, false, off, false, rec },
    };

    EXPECT_EQ (demands.named.size(), 7u);

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.port.address + ":" + juce::String (c.port.port)).toStdString());
        const auto demand = demands.on (c.port, false);

        EXPECT_EQ (demand.named, c.named);
        EXPECT_EQ (demand.wished, c.wished);
        EXPECT_EQ (demand.catchUp, c.catchUp);
        EXPECT_EQ (demand.studio, c.studio);
        EXPECT_FALSE (demand.addressLeft);
    }

    EXPECT_TRUE (demands.on ({ "10.0.0.7", 4300 }, true).addressLeft);
    // With the booth's wish alone, no counting instance wants port 4301, and the studio is then
    // empty rather than OFF.
    EXPECT_EQ (LampArbiter::combine ({ { 3, booth, rec, false, true } }).on ({ "10.0.0.7", 4301 }, false).studio, std::nullopt);
}
