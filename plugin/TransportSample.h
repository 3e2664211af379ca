#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

/** What the audio thread learns from the host on every block, and all it writes: atomics
    only, so any thread may read them, and the audio thread never waits. The processor's
    processBlock calls sample() and nothing else. */
struct TransportSample
{
    std::atomic<bool> hostPlaying { false };
    std::atomic<std::int64_t> lastBlockMs { 0 };
    std::atomic<std::int64_t> lastRecMs { 0 };

    // What the host's play head has shown so far (a position, recording), so the window
    // can say which signal drives the lamp. Never cleared.
    std::atomic<bool> hostGaveTransport { false };
    std::atomic<bool> hostReportedRecording { false };

    /** One block's look at the play head (may be null) at the given time. Where the wrapper
        never reports recording, a running transport counts as recording. */
    void sample (juce::AudioPlayHead* head, bool playingCountsAsRecording, std::int64_t now) noexcept
    {
        lastBlockMs.store (now);

        bool playing = false;
        bool recording = false;

        if (head != nullptr)
        {
            if (const auto position = head->getPosition())
            {
                playing = position->getIsPlaying();
                recording = position->getIsRecording();
                hostGaveTransport.store (true);
            }
        }

        hostPlaying.store (playing);

        if (recording)
            hostReportedRecording.store (true);

        if (recording || (playingCountsAsRecording && playing))
            lastRecMs.store (now);
    }
};
