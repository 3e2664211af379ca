#include "support/TestSupport.h"

using State = TolvoAudioProcessor::LampState;
using Strings = std::vector<std::string>;

// The lamp drive with driven time, against a simulated lamp on loopback (studio 1, port 4300).
class LampDrive : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lamp = test::openStudioLamp();
        ASSERT_NE (lamp, nullptr);
        p.config.espIp = "127.0.0.1";
    }

    // One tick at `now`, with the audio thread having just run when `audio` is true.
    Strings tickAt (std::int64_t now, bool audio = true)
    {
        if (audio)
            p.transport.lastBlockMs = now;

        p.driveLamp (now);
        return received();
    }

    Strings received()
    {
        lamp->pump (0);
        auto states = lamp->statesOnPort (4300);
        lamp->clearReceived();
        return states;
    }

    // Ticks every 100 ms from `from` up to and including `to`; returns each send with its time.
    std::vector<std::pair<std::int64_t, std::string>> run (std::int64_t from, std::int64_t to, bool audio = true)
    {
        std::vector<std::pair<std::int64_t, std::string>> sends;

        for (auto now = from; now <= to; now += 100)
            for (auto& s : tickAt (now, audio))
                sends.emplace_back (now, s);

        return sends;
    }

    TolvoAudioProcessor p;
    std::unique_ptr<lampsim::Simulator> lamp;
    const std::int64_t t = test::t0;
};

TEST_F (LampDrive, RecordingStartsAtOnceAndEndsAfterTheHold)
{
    p.transport.hostPlaying = true;
    p.transport.lastRecMs = t;

    EXPECT_EQ (tickAt (t), Strings { "REC:1" });
    EXPECT_TRUE (p.drive.recActive.load());
    EXPECT_TRUE (p.drive.playActive.load());

    // Recording stopped at t while the transport keeps playing: the hold is under 400 ms.
    EXPECT_EQ (tickAt (t + 100), Strings {});
    EXPECT_EQ (tickAt (t + 399), Strings {});
    EXPECT_EQ (tickAt (t + 400), Strings { "PLAY:1" });
    EXPECT_FALSE (p.drive.recActive.load());
    EXPECT_TRUE (p.drive.playActive.load());

    p.transport.hostPlaying = false;
    EXPECT_EQ (tickAt (t + 500), Strings { "REC:0" });
    EXPECT_FALSE (p.drive.playActive.load());
}

TEST_F (LampDrive, ARecordingBlockOlderThanTheHoldDoesNotLight)
{
    p.transport.hostPlaying = true;
    p.transport.lastRecMs = t - 400;

    EXPECT_EQ (tickAt (t), Strings { "PLAY:1" });
    EXPECT_FALSE (p.drive.recActive.load());
}

TEST_F (LampDrive, SilentAudioThreadTurnsTheLampOff)
{
    // The host stops calling the audio callback: the lamp keeps what the last blocks showed
    // (a recording one included: a stall mid-take is no end of the take), then goes off
    // 1.5 s after the last block.
    struct Case
    {
        bool recording;
        const char* lit;
    };

    const Case cases[] = { { false, "PLAY:1" }, { true, "REC:1" } };
    auto start = t;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.lit);
        p.transport.hostPlaying = true;

        if (c.recording)
            p.transport.lastRecMs = start;

        EXPECT_EQ (tickAt (start), Strings { c.lit });

        const auto sends = run (start + 100, start + 2000, false);
        ASSERT_EQ (sends.size(), 1u);
        EXPECT_EQ (sends[0].first, start + 1500);
        EXPECT_EQ (sends[0].second, "REC:0");
        EXPECT_FALSE (p.drive.playActive.load());
        EXPECT_FALSE (p.drive.recActive.load());
        start += 10'000;
    }
}

TEST_F (LampDrive, AStallBetweenRecordingBlocksKeepsRec)
{
    p.transport.hostPlaying = true;
    p.transport.lastRecMs = t;
    EXPECT_EQ (tickAt (t), Strings { "REC:1" });

    // No block for a second, as when the host or the machine stalls mid-take, then blocks
    // that record again: REC all along.
    EXPECT_EQ (run (t + 100, t + 1100, false), (std::vector<std::pair<std::int64_t, std::string>> {}));
    p.transport.lastRecMs = t + 1200;
    EXPECT_EQ (tickAt (t + 1200), Strings {});
    EXPECT_TRUE (p.drive.recActive.load());
}

TEST_F (LampDrive, NoAudioEverMeansOff)
{
    p.transport.hostPlaying = true;
    p.transport.lastRecMs = t;

    EXPECT_EQ (tickAt (t, false), Strings {});   // Off was already the state: nothing to send
    EXPECT_FALSE (p.drive.playActive.load());
    EXPECT_FALSE (p.drive.recActive.load());
}

TEST_F (LampDrive, ManualSwitchOverridesAndReleasesToTheTransport)
{
    p.transport.hostPlaying = true;
    EXPECT_EQ (tickAt (t), Strings { "PLAY:1" });

    p.manualParam->setValueNotifyingHost (1.0f);
    EXPECT_EQ (tickAt (t + 100), Strings { "REC:1" });
    EXPECT_TRUE (p.drive.manualOn.load());
    EXPECT_EQ (tickAt (t + 200), Strings {});

    // Released: the transport state is sent at once even though it was sent before.
    p.manualParam->setValueNotifyingHost (0.0f);
    EXPECT_EQ (tickAt (t + 300), Strings { "PLAY:1" });
    EXPECT_FALSE (p.drive.manualOn.load());
    EXPECT_EQ (p.drive.lastTransportState, State::Play);
}

TEST_F (LampDrive, ManualSwitchHoldsTheLampWhileTheTransportChanges)
{
    // Every kind of transport change while the switch is on; each phase lasts 2 s.
    struct Phase
    {
        const char* what;
        bool playing, recording, audio;
    };

    const Phase phases[] = {
        { "playing", true, false, true },
        { "recording", true, true, true },
        { "stopped after recording", false, false, true },
        { "recording again", true, true, true },
        { "audio thread silent", true, false, false },
        { "playing with audio back", true, false, true },
        { "stopped", false, false, true },
    };

    // Switch on at t, then the phases (or, with the transport left alone, as long a wait).
    const auto hold = [&] (TolvoAudioProcessor& processor, bool changeTransport)
    {
        std::vector<std::pair<std::int64_t, std::string>> sends;
        processor.manualParam->setValueNotifyingHost (1.0f);
        auto now = t;

        for (const auto& phase : phases)
        {
            for (const auto end = now + 2'000; now < end; now += 100)
            {
                processor.transport.hostPlaying = changeTransport && phase.playing;

                if (changeTransport && phase.recording)
                    processor.transport.lastRecMs = now;

                if (! changeTransport || phase.audio)
                    processor.transport.lastBlockMs = now;

                processor.driveLamp (now);

                for (auto& sent : received())
                    sends.emplace_back (now - t, sent);
            }
        }

        return sends;
    };

    std::vector<std::pair<std::int64_t, std::string>> unchanged;

    {
        TolvoAudioProcessor alone;
        alone.config.espIp = "127.0.0.1";
        unchanged = hold (alone, false);
        alone.config.espIp = {};
    }

    received();
    const auto changing = hold (p, true);

    // Only the held state reaches the lamp, at the pace it has with the transport left
    // alone: no change shows, and none makes an extra send.
    ASSERT_GE (unchanged.size(), 3u);

    for (const auto& sent : unchanged)
        EXPECT_EQ (sent.second, "REC:1") << "at +" << sent.first << " ms";

    EXPECT_EQ (changing, unchanged);

    // Released while the transport is stopped: the lamp goes dark at once.
    p.manualParam->setValueNotifyingHost (0.0f);
    EXPECT_EQ (tickAt (t + 14'000), Strings { "REC:0" });
}

TEST_F (LampDrive, ManualSwitchHeldRepeatsRecEveryFiveSeconds)
{
    p.manualParam->setValueNotifyingHost (1.0f);
    const auto sends = run (t, t + 10'000);

    ASSERT_EQ (sends.size(), 3u);
    EXPECT_EQ (sends[0], std::make_pair (t, std::string ("REC:1")));
    EXPECT_EQ (sends[1], std::make_pair (t + 5'000, std::string ("REC:1")));   // 5 s after the last send
    EXPECT_EQ (sends[2], std::make_pair (t + 10'000, std::string ("REC:1")));
}

TEST_F (LampDrive, AStoppedHostNeverSpeaksFirstAndAfterAStopOffIsRepeatedForAMinute)
{
    // Audio running, transport stopped from the start: this host never lit the lamp, so it
    // says nothing (another host may be recording into it).
    EXPECT_TRUE (run (t, t + 20'000).empty());

    p.transport.hostPlaying = true;
    auto sends = run (t + 20'000, t + 26'000);
    ASSERT_EQ (sends.size(), 2u);
    EXPECT_EQ (sends[0], std::make_pair (t + 20'000, std::string ("PLAY:1")));
    EXPECT_EQ (sends[1], std::make_pair (t + 25'000, std::string ("PLAY:1")));

    // The stop: OFF at once and every 5 s for a minute, so a lamp that lost the first ones
    // still goes dark; then nothing until a change.
    p.transport.hostPlaying = false;
    sends = run (t + 26'000, t + 150'000);
    ASSERT_EQ (sends.size(), 12u);

    for (size_t i = 0; i < sends.size(); ++i)
        EXPECT_EQ (sends[i], std::make_pair (t + 26'000 + 5'000 * (std::int64_t) i, std::string ("REC:0")));
}

TEST_F (LampDrive, UnknownLampHearsNothing)
{
    p.config.espIp = {};
    p.transport.hostPlaying = true;

    EXPECT_TRUE (run (t, t + 6'000).empty());
    EXPECT_EQ (p.drive.lastSentState, State::Play);   // remembered though nothing could be sent

    // Once the lamp is known it hears the state at the next tick, not after a repeat period.
    p.config.espIp = "127.0.0.1";
    EXPECT_EQ (tickAt (t + 6'100), Strings { "PLAY:1" });
}
