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

    /** One reader's consistent look: the flags are never older than the block time. */
    struct Seen
    {
        std::int64_t lastBlockMs = 0;
        bool hostPlaying = false;
        std::int64_t lastRecMs = 0;
    };

    /** One block's look at the play head (may be null) at the given time. Where the wrapper
        never reports recording, a running transport counts as recording. */
    void sample (juce::AudioPlayHead* head, bool playingCountsAsRecording, std::int64_t now) noexcept
    {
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

        hostPlaying.store (playing, std::memory_order_relaxed);

        if (recording)
            hostReportedRecording.store (true);

        if (recording || (playingCountsAsRecording && playing))
            lastRecMs.store (now, std::memory_order_relaxed);

        // The block's time goes last: a reader that sees it also sees the flags it belongs to.
        // Stamped first, a reader stepping inside a slow getPosition() after a stall would
        // pair a new block time with the old recording time, and show PLAY mid-take.
        lastBlockMs.store (now, std::memory_order_release);
    }

    /** Reads the block time first, then the flags of that block or of a later one. */
    Seen read() const noexcept
    {
        Seen seen;
        seen.lastBlockMs = lastBlockMs.load (std::memory_order_acquire);
        seen.hostPlaying = hostPlaying.load (std::memory_order_relaxed);
        seen.lastRecMs = lastRecMs.load (std::memory_order_relaxed);
        return seen;
    }
};
