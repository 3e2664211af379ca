#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "protocol/LampTimings.h"

#include <atomic>
#include <cstdint>
#include <optional>

/** How one block's look at the play head becomes the transport it stands for: a pure
    function of what earlier blocks learnt, the block's position and its time.

    Where positions tell changes (LV2: a host may send its time:Position only when the
    transport changes, once per beat, or at play and stop, and the framework's wrapper has
    a position only in a block that carried one), a block without a position means
    "unchanged": the last position told holds until another says otherwise. Elsewhere a
    block without a position has no host transport. */
struct TransportRule
{
    /** What a position says of the transport. The framework reads a position without a
        speed as stopped. */
    struct Told
    {
        bool playing = false;
        bool recording = false;
    };

    /** What the blocks so far have been told; nothing until a first position. */
    struct Held
    {
        bool told = false;
        bool playing = false;
        bool recording = false;

        bool operator== (const Held& other) const
        {
            return told == other.told && playing == other.playing && recording == other.recording;
        }
    };

    /** previousBlockMs: the time of the previous real-time block (0: none). A host that left
        the plug-in without blocks for as long as the lamp's silence rule has been judged
        stopped, and may have stopped its transport meanwhile without a position reaching
        this instance: what was held before is forgotten. */
    static Held next (Held held, std::optional<Told> position, std::int64_t nowMs, std::int64_t previousBlockMs,
                      bool positionsTellChanges) noexcept
    {
        if (position)
            return { true, position->playing, position->recording };

        if (! positionsTellChanges || previousBlockMs == 0 || nowMs - previousBlockMs > LampTimings::audioAliveMs)
            return {};

        return held;
    }
};

/** What the audio thread learns from the host on every block, and all it writes: atomics
    only, so any thread may read them, and the audio thread never waits. The processor's
    processBlock calls sample() (or forget(), for a block that is no take) and nothing else. */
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
        never reports recording, a running transport counts as recording; where positions
        tell only changes, a block without one keeps what the last one told. */
    void sample (juce::AudioPlayHead* head, bool playingCountsAsRecording, std::int64_t now,
                 bool positionsTellChanges = false) noexcept
    {
        std::optional<TransportRule::Told> position;

        if (head != nullptr)
        {
            if (const auto info = head->getPosition())
            {
                position = TransportRule::Told { info->getIsPlaying(), info->getIsRecording() };
                hostGaveTransport.store (true);
            }
        }

        // A forget() from another thread between the load and the store is not overwritten:
        // the rule runs again on the forgotten state.
        const auto previousBlockMs = lastBlockMs.load (std::memory_order_relaxed);
        auto before = held.load (std::memory_order_relaxed);
        TransportRule::Held after;

        do
            after = TransportRule::next (unpack (before), position, now, previousBlockMs, positionsTellChanges);
        while (! held.compare_exchange_weak (before, pack (after), std::memory_order_relaxed));

        hostPlaying.store (after.playing, std::memory_order_relaxed);

        if (after.recording)
            hostReportedRecording.store (true);

        if (after.recording || (playingCountsAsRecording && after.playing))
            lastRecMs.store (now, std::memory_order_relaxed);

        // The block's time goes last: a reader that sees it also sees the flags it belongs to.
        // Stamped first, a reader stepping inside a slow getPosition() after a stall would
        // pair a new block time with the old recording time, and show PLAY mid-take.
        lastBlockMs.store (now, std::memory_order_release);
    }

    /** Drops what earlier blocks were told, where it may outlive the host's transport: the
        plug-in (re)activated or released, or an offline render, whose positions are no take
        and after which the transport stands wherever the render left it. */
    void forget() noexcept { held.store (0, std::memory_order_relaxed); }

    /** What the blocks so far hold, for the tests. */
    TransportRule::Held heldNow() const noexcept { return unpack (held.load (std::memory_order_relaxed)); }

    /** Reads the block time first, then the flags of that block or of a later one. */
    Seen read() const noexcept
    {
        Seen seen;
        seen.lastBlockMs = lastBlockMs.load (std::memory_order_acquire);
        seen.hostPlaying = hostPlaying.load (std::memory_order_relaxed);
        seen.lastRecMs = lastRecMs.load (std::memory_order_relaxed);
        return seen;
    }

private:
    // The held transport in one atomic, so forget() is one store the audio thread cannot
    // half undo.
    std::atomic<std::uint8_t> held { 0 };

    static std::uint8_t pack (TransportRule::Held h) noexcept
    {
        return (std::uint8_t) ((h.told ? 1 : 0) | (h.playing ? 2 : 0) | (h.recording ? 4 : 0));
    }

    static TransportRule::Held unpack (std::uint8_t bits) noexcept
    {
        return { (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0 };
    }
};
