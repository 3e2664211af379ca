#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** The lamp guard's decisions, with no socket and no clock in them: what the host's voice
    said on the channel (the lamps it lit and the OFF each needs, heartbeats, goodbye), the
    channel closing, and the time go in; the OFF datagrams to send, whether to tell the voice
    that the guard's OFFs are over, and whether to exit come out. The guard program
    (main.cpp) is the thin owner of the channel and the socket around it.

    - Host gone (the channel closed without a goodbye): every lamp it owed an OFF hears it at
      once and again a few times over about two seconds; then the guard exits.
    - Host stopped whole (the channel open, no word from it for stoppedAfterMs): the same
      OFFs, then the guard waits. The first word from the host ends the repeats and is
      answered with `resumed`, so the voice says its own state after the guard's last OFF.
    - Goodbye (a clean end): the voice has said its own OFF; the guard exits at once.

    Time the guard itself did not run (its own step came more than ownStallMs after the one
    before: the machine was paused or starved) is not counted as the host's silence. */
namespace Guard
{
    /** One lamp state port and the OFF text it needs. */
    struct Lamp
    {
        std::string address;   // dotted IPv4
        int port = 0;
        std::string off;

        bool operator== (const Lamp& other) const { return address == other.address && port == other.port && off == other.off; }
    };

    struct Input
    {
        enum class Kind
        {
            tick,    // nothing arrived; the time passed
            lamps,   // the lamps the voice owes an OFF now (replacing the last list)
            beat,    // the voice's clock ran
            bye,     // the clean end
            closed   // the host's end of the channel closed
        };

        Kind kind = Kind::tick;
        std::vector<Lamp> lamps;
    };

    struct Output
    {
        std::vector<Lamp> send;   // one OFF datagram to each
        bool resumed = false;     // tell the voice: no OFF of the guard's comes after this
        bool exit = false;

        bool operator== (const Output& other) const { return send == other.send && resumed == other.resumed && exit == other.exit; }
    };

    /** A host silent this long with its channel open is stopped whole. Ten seconds: twice
        the 5 s after which a lit lamp would have heard its state again, four times the
        2.5 s freeze a take survives (a busy machine, swap, a debugger's short pause), and
        well within the minute a stopped host must not keep the room red for. */
    inline constexpr std::int64_t stoppedAfterMs = 10'000;

    /** After the first OFF, the repeats at these times from it (about two seconds). */
    inline constexpr std::int64_t offRepeatsAtMs[] = { 250, 500, 1000, 2000 };

    /** The guard steps at least this often (its wait on the channel times out). */
    inline constexpr std::int64_t idleStepMs = 100;

    /** A gap between two of the guard's own steps longer than this is time it did not run. */
    inline constexpr std::int64_t ownStallMs = 1000;

    /** More lamp ports than this in one list are not taken (a process drives a few). */
    inline constexpr std::size_t maxLamps = 64;

    class Logic
    {
    public:
        Output step (const Input& input, std::int64_t nowMs);

        /** When the guard must step again at the latest, without news from the channel. */
        std::int64_t nextStepMs() const;

        bool hostStopped() const { return mode == Mode::stopped; }

    private:
        enum class Mode
        {
            watching,
            stopped,   // OFFs sent for a host that stopped; waiting for it
            gone,      // OFFs sent for a host that is gone; exiting after the repeats
            done
        };

        Output startOffs (Mode next, std::int64_t nowMs);

        Mode mode = Mode::watching;
        std::vector<Lamp> lamps;
        std::int64_t lastStepMs = -1;
        std::int64_t heardMs = -1;     // the host's last word; -1 before its first
        std::int64_t offsFromMs = 0;   // the first OFF of the current round
        std::size_t repeatsDone = 0;   // of offRepeatsAtMs, in the current round
    };
}
