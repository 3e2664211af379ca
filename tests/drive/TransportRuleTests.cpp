#include "support/TestSupport.h"
#include "drive/TransportWish.h"

#include <cmath>
#include <string>
#include <vector>

//==============================================================================
// The transport as LV2 hosts tell it, block by block, and what the voice is told at each
// of its ticks. A host's blocks come every 512 frames at 48 kHz; the transport plays from
// 1 s to 6 s; the voice looks every 100 ms.
namespace
{
    constexpr double blockMs = 512.0 * 1000.0 / 48'000.0;
    constexpr std::int64_t playAtMs = 1'000;
    constexpr std::int64_t stopAtMs = 6'000;
    constexpr std::int64_t endMs = 9'000;

    enum class Stream
    {
        everyBlock,    // Ardour, MusE: a position in every cycle
        everyBeat,     // Qtractor: when the beat changes, and at play and stop
        playAndStop,   // jalv: when the transport changes (play, stop, locate)
        never          // a host that tells no transport at all
    };

    enum class Event
    {
        none,
        speedChange,      // the roll goes on at half speed from 3 s (a position, still rolling)
        locateRolling,    // a locate at 3 s while rolling
        locateStopped,    // a locate at 7.5 s after the stop
        blocksEndAtStop   // the host stops calling the plug-in at the stop, telling nothing
    };

    struct Row
    {
        const char* host;
        Stream stream;
        double bpm;
        Event event;
        bool lit;             // REC from play to stop, without a break
        std::int64_t offMs;   // OFF from this long after the stop
        const char* before;   // what the rule of a block without a position as stopped did
    };

    // One block of the row's host at time t: whether it carries a position, and what the
    // position says.
    struct Block
    {
        bool alive = true;
        bool position = false;
        bool playing = false;
    };

    Block hostBlock (const Row& row, std::int64_t t, std::int64_t previousT)
    {
        Block b;
        const bool rolling = t >= playAtMs && t < stopAtMs;
        b.playing = rolling;

        if (row.event == Event::blocksEndAtStop && t >= stopAtMs)
        {
            b.alive = false;
            return b;
        }

        const auto crossed = [&] (std::int64_t at)
        {
            return previousT < at && t >= at;
        };
        const bool changed = crossed (playAtMs) || crossed (stopAtMs);

        switch (row.stream)
        {
            case Stream::everyBlock:
                b.position = true;
                break;
            case Stream::everyBeat:
            {
                const double beatMs = 60'000.0 / row.bpm;
                const auto beat = [&] (std::int64_t at)
                {
                    return (int) std::floor ((double) (at - playAtMs) / beatMs);
                };
                b.position = changed || (rolling && beat (t) != beat (previousT));
                break;
            }
            case Stream::playAndStop:
                b.position = changed;
                break;
            case Stream::never:
                break;
        }

        if (row.stream != Stream::never)
        {
            if (row.event == Event::speedChange || row.event == Event::locateRolling)
                b.position = b.position || crossed (3'000);
            if (row.event == Event::locateStopped)
                b.position = b.position || crossed (7'500);
        }

        return b;
    }

    // The voice's view at every tick: the transport state (0 off, 1 play, 2 rec) and whether
    // the instance counts at all.
    struct Look
    {
        std::int64_t at;
        int state;
        bool counts;
    };

    std::vector<Look> play (const Row& row)
    {
        TransportSample transport;
        test::FakePlayHead head;
        std::vector<Look> looks;
        std::int64_t previousT = -1;
        std::int64_t nextTick = 50;

        for (int k = 0;; ++k)
        {
            const auto t = (std::int64_t) std::llround (k * blockMs);

            while (nextTick < t)
            {
                const auto wish = TransportWish::from (transport.read(), false, nextTick);
                looks.push_back ({ nextTick, wish.transportState(), wish.counts() });
                nextTick += 100;
            }

            if (t > endMs)
                break;

            const auto b = hostBlock (row, t, previousT);
            previousT = t;

            if (! b.alive)
                continue;

            head.hasPosition = b.position;
            head.playing = b.playing;
            head.recording = false;   // the LV2 wrapper never reports recording
            transport.sample (&head, true, t, true);
        }

        return looks;
    }

    std::string describe (const std::vector<Look>& looks)
    {
        std::string text;
        int last = -1;

        for (const auto& l : looks)
        {
            const auto shown = l.counts ? l.state : -1;
            if (shown != last)
                text += std::to_string (l.at) + " ms: " + (shown < 0 ? "silent" : std::to_string (shown)) + "; ";
            last = shown;
        }

        return text;
    }
}

TEST (TransportRule, LV2PositionStreamsGiveTheVoiceTheTransportAsTold)
{
    using S = Stream;
    using E = Event;

    const Row rows[] = {
        { "Ardour, MusE", S::everyBlock, 120, E::none, true, 500, "followed" },
        { "Qtractor 40 bpm", S::everyBeat, 40, E::none, true, 500, "FAILED: OFF 400 ms after every beat" },
        { "Qtractor 120 bpm", S::everyBeat, 120, E::none, true, 500, "FAILED: REC and OFF twice a second" },
        { "Qtractor 240 bpm", S::everyBeat, 240, E::none, true, 500, "followed: a 250 ms beat is within the hold" },
        { "Qtractor 300 bpm", S::everyBeat, 300, E::none, true, 500, "followed" },
        { "jalv", S::playAndStop, 120, E::none, true, 500, "FAILED: OFF 0.4 s after play, the roll going on" },
        { "jalv, half speed mid-roll", S::playAndStop, 120, E::speedChange, true, 500,
          "FAILED: OFF 0.4 s after play and again 0.4 s after the speed change" },
        { "jalv, locate mid-roll", S::playAndStop, 120, E::locateRolling, true, 500,
          "FAILED: OFF 0.4 s after play and again after the locate" },
        { "jalv, locate after the stop", S::playAndStop, 120, E::locateStopped, true, 500,
          "FAILED: OFF 0.4 s after play" },
        { "Qtractor 120 bpm, blocks end at the stop", S::everyBeat, 120, E::blocksEndAtStop, true, 1'600,
          "FAILED: flickered during the roll" },
        { "a host that tells no transport", S::never, 120, E::none, false, 0, "followed (never lit)" },
    };

    for (const auto& row : rows)
    {
        const auto looks = play (row);
        const auto trace = ::testing::Message() << row.host << " (the old rule: " << row.before
                                                << "); the voice saw: " << describe (looks);
        int changes = 0;
        int previous = 0;

        for (const auto& l : looks)
        {
            const auto state = l.counts ? l.state : 0;
            changes += state != previous ? 1 : 0;
            previous = state;

            if (l.at < playAtMs)
            {
                EXPECT_EQ (state, 0) << "before play at " << l.at << " ms; " << trace;
            }
            else if (l.at >= playAtMs + 100 && l.at < stopAtMs)
            {
                EXPECT_EQ (state, row.lit ? 2 : 0) << "rolling at " << l.at << " ms; " << trace;
            }
            else if (l.at >= stopAtMs + row.offMs)
            {
                EXPECT_EQ (state, 0) << "stopped at " << l.at << " ms; " << trace;
            }

            // The host runs its blocks to the end: the instance keeps its say.
            if (row.event != Event::blocksEndAtStop)
            {
                EXPECT_TRUE (l.counts) << l.at << " ms; " << trace;
            }
        }

        // Lit once and dark once: no flicker on the way.
        EXPECT_EQ (changes, row.lit ? 2 : 0) << trace;
    }
}

TEST (TransportRule, ABlockWithoutAPositionKeepsWhatTheLastOneTold)
{
    using R = TransportRule;
    const R::Held never {};
    const R::Held rolling { true, true, false };
    const R::Held recording { true, true, true };
    const R::Held stopped { true, false, false };
    const R::Told play { true, false };
    const R::Told stop { false, false };
    const R::Told rec { true, true };

    struct Case
    {
        const char* what;
        R::Held held;
        std::optional<R::Told> position;
        std::int64_t sinceBlockMs;   // since the previous block; -1: none before
        bool lv2;
        R::Held expect;
    };

    const Case cases[] = {
        { "a position is taken as it is", never, play, 10, true, rolling },
        { "a position overrides what was held", rolling, stop, 10, true, stopped },
        { "recording, where a host reports it", stopped, rec, 10, true, recording },
        { "a position after a long gap counts", rolling, stop, 60'000, true, stopped },
        { "no position keeps a roll", rolling, std::nullopt, 10, true, rolling },
        { "no position keeps a stop", stopped, std::nullopt, 10, true, stopped },
        { "no position keeps recording", recording, std::nullopt, 10, true, recording },
        { "never told, nothing to keep", never, std::nullopt, 10, true, never },
        { "no block before: nothing to keep", rolling, std::nullopt, -1, true, never },
        { "kept across the longest gap the voice still believes", rolling, std::nullopt, LampTimings::audioAliveMs, true,
          rolling },
        { "forgotten after a gap the voice judged a stop", rolling, std::nullopt, LampTimings::audioAliveMs + 1, true,
          never },
        { "outside LV2 no position is no transport", rolling, std::nullopt, 10, false, never },
        { "outside LV2 a position is taken as it is", never, play, 10, false, rolling },
    };

    for (const auto& c : cases)
    {
        constexpr std::int64_t now = 100'000;
        const auto previous = c.sinceBlockMs < 0 ? 0 : now - c.sinceBlockMs;
        EXPECT_EQ (R::next (c.held, c.position, now, previous, c.lv2), c.expect) << c.what;
    }
}

TEST (TransportRule, WhatIsHeldIsForgottenWhereItCouldOutliveTheHostsTransport)
{
    // A roll told once (jalv's play), then each place where the host's transport may have
    // moved without a position reaching this instance: the next blocks without a position
    // must show no transport rather than the old roll.
    const test::ScopedWrapperType wrapper (juce::AudioProcessor::wrapperType_LV2);
    TolvoAudioProcessor p;
    test::FakePlayHead head;
    p.setPlayHead (&head);

    const auto toldToRoll = [&]
    {
        head.hasPosition = true;
        head.playing = true;
        test::runBlock (p);
        head.hasPosition = false;
        test::runBlock (p);
        return p.transport.heldNow().playing && p.transport.hostPlaying.load();
    };

    const auto afterwards = [&]
    {
        test::runBlock (p);
        return p.transport.hostPlaying.load();
    };

    ASSERT_TRUE (toldToRoll());
    p.prepareToPlay (48'000, 512);
    EXPECT_FALSE (afterwards()) << "activated again";

    ASSERT_TRUE (toldToRoll());
    p.releaseResources();
    EXPECT_FALSE (afterwards()) << "released";

    // An export or a freeze: its own positions (rolling) are not kept either.
    ASSERT_TRUE (toldToRoll());
    p.setNonRealtime (true);
    head.hasPosition = true;
    test::runBlock (p);
    head.hasPosition = false;
    test::runBlock (p);
    p.setNonRealtime (false);
    EXPECT_FALSE (afterwards()) << "after an offline render";

    // Nothing of this reaches a host that tells the transport in every block.
    ASSERT_TRUE (toldToRoll());
    head.hasPosition = true;
    EXPECT_TRUE (afterwards()) << "a position in every block";
}

TEST (TransportRule, OutsideLV2ABlockWithoutAPositionHasNoTransport)
{
    using W = juce::AudioProcessor::WrapperType;

    for (const auto type : { W::wrapperType_VST3, W::wrapperType_AudioUnit, W::wrapperType_Standalone })
    {
        const test::ScopedWrapperType wrapper (type);
        TolvoAudioProcessor p;
        test::FakePlayHead head;
        head.playing = true;
        p.setPlayHead (&head);
        test::runBlock (p);
        ASSERT_TRUE (p.transport.hostPlaying.load()) << (int) type;

        head.hasPosition = false;
        test::runBlock (p);
        EXPECT_FALSE (p.transport.hostPlaying.load()) << (int) type;
    }
}

TEST (LampArbiter, TransportWishFollowsTheLampDriveRules)
{
    const std::int64_t t = test::t0;
    constexpr int off = 0, play = 1, rec = 2;

    struct Case
    {
        std::int64_t blockMs, recMs;
        bool playing, manual;
        int state;
        bool counts;
    };

    const Case cases[] = {
        { 0, 0, true, false, off, false },           // no block ever
        { t - 1'499, 0, true, false, play, true },   // audio alive up to 1499 ms
        { t - 1'500, t - 1'500, true, false, off, false },
        { t, t - 399, true, false, rec, true },   // recording hold under 400 ms
        { t, t - 400, true, false, play, true },
        { t, t - 100, false, false, rec, true },
        { t - 1'000, t - 1'000, true, false, rec, true },    // the host stalled mid-take: REC holds
        { t - 1'000, t - 1'400, true, false, play, true },   // its last blocks played on after the take
        { t - 1'499, t - 1'499, true, false, rec, true },
        { 0, 0, false, true, rec, true },   // the switch counts without audio
        { t, 0, false, false, off, true },
    };

    for (const auto& c : cases)
    {
        const auto w = TransportWish::from (c.blockMs, c.playing, c.recMs, c.manual, t);
        EXPECT_EQ (w.state(), c.state) << "block " << t - c.blockMs << " rec " << t - c.recMs;
        EXPECT_EQ (w.counts(), c.counts) << "block " << t - c.blockMs << " rec " << t - c.recMs;
    }
}
