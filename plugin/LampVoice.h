#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

//==============================================================================
/** Which lamp a wish is for: an address and the state port of its studio, or all five
    state ports when the studio is "all studios". Instances that name the same target
    share one voice to that lamp. */
struct LampTarget
{
    juce::String address;
    int port = 0;
    bool allStudios = false;

    /** A target that can be sent to: an IPv4 address, and a port for one studio unless all. */
    bool isUsable() const;

    bool operator< (const LampTarget& other) const;
    bool operator== (const LampTarget& other) const;
};

/** What one instance wants its lamp to show at one moment. */
struct LampWish
{
    int instance = 0;
    LampTarget lamp;
    int state = 0;          // 0 off, 1 play, 2 rec: the numbers of TolvoAudioProcessor::LampState
    bool counts = false;    // its audio is alive or its manual switch is on
    bool catchUp = false;   // its link to the lamp has just come up
};

/** One lamp-state datagram (five in all-studios mode) to send. */
struct LampDatagram
{
    LampTarget lamp;
    int state = 0;

    bool operator== (const LampDatagram& other) const { return lamp == other.lamp && state == other.state; }
};

//==============================================================================
/** What an instance's transport and switch ask of the lamp: the lamp drive's rules,
    as a pure function of what the audio thread published and the time. */
struct TransportWish
{
    bool audioAlive = false;
    bool playing = false;
    bool recording = false;
    bool manual = false;

    /** The transport's own state, ignoring the switch. */
    int transportState() const { return recording ? 2 : (playing ? 1 : 0); }

    /** The state the instance wants: REC while the switch is on, else the transport's. */
    int state() const { return manual ? 2 : transportState(); }

    /** Only an instance whose audio runs, or whose switch is on, has a say. */
    bool counts() const { return audioAlive || manual; }

    static TransportWish from (std::int64_t lastBlockMs, bool hostPlaying, std::int64_t lastRecMs,
                               bool manualOn, std::int64_t nowMs);
};

//==============================================================================
/** The arbiter behind a lamp's voice: given every instance's wish and the time, it decides
    which datagrams go out. No sockets and no clock of its own, so tests drive it as a
    table of wishes over time.

    Per lamp: the strongest state wished by an instance that counts (REC over PLAY over
    OFF; OFF when none counts) goes out when it changes and when a link comes up; REC and
    PLAY are repeated every 5 s, OFF only twice more. A lamp that no counting instance ever
    wished anything for is never sent anything.
*/
class LampArbiter
{
public:
    static constexpr std::int64_t repeatMs = 5000;
    static constexpr int offRepeats = 2;

    std::vector<LampDatagram> step (const std::vector<LampWish>& wishes, std::int64_t nowMs);

    /** What was last sent to a lamp: -1 when nothing was. */
    int shownOn (const LampTarget& lamp) const;

private:
    struct Lamp
    {
        int shown = -1;
        std::int64_t lastSendMs = 0;
        int offRepeatsLeft = 0;
    };

    std::map<LampTarget, Lamp> lamps;
};

//==============================================================================
/** The process's one voice to its lamps. Every instance registers the atomics its audio
    thread writes and, on each supervisor tick, which lamp it drives. The voice reads the
    wishes on its own 10 ms clock (a high-resolution timer thread that lives from the first
    instance to the last, through juce::SharedResourcePointer), decides with the arbiter and
    sends through its own socket.

    Its only lock is its own, held for one decision and its sends: it never waits on the
    processor's configLock(), so a state call or a credential-store call cannot hold up the
    lamp.
*/
class LampVoice : private juce::HighResolutionTimer
{
public:
    LampVoice();
    ~LampVoice() override;

    /** What the audio thread writes for one instance; read on the voice's clock. */
    struct Source
    {
        const std::atomic<std::int64_t>* lastBlockMs = nullptr;
        const std::atomic<bool>* hostPlaying = nullptr;
        const std::atomic<std::int64_t>* lastRecMs = nullptr;
        const juce::AudioParameterBool* manual = nullptr;
    };

    /** Registers an instance; it drives no lamp until it publishes one. */
    int add (const Source& source);

    /** Takes an instance out and decides at once (at the time of the latest decision), so
        that a lamp it alone held lit goes dark before the instance is gone. */
    void remove (int instance);

    /** Which lamp the instance drives now; catchUp when its link has just come up. */
    void publish (int instance, const LampTarget& lamp, bool catchUp);

    /** One decision at the given time: reads every wish and sends what the arbiter says. */
    void step (std::int64_t nowMs);

    /** What was last sent to a lamp: -1 when nothing was. */
    int shownOn (const LampTarget& lamp);

    static constexpr int clockPeriodMs = 10;

    /** Whether voices made from now on run their own clock. Tests that drive time by hand
        turn it off; a real host always has it. */
    static void setOwnClock (bool enabled) noexcept;
    bool hasOwnClock() const noexcept { return ownClock; }

private:
    void hiResTimerCallback() override;
    void stepLocked (std::int64_t nowMs);
    void send (const LampDatagram& datagram);

    struct Entry
    {
        Source source;
        LampTarget lamp;
        bool catchUp = false;
    };

    std::mutex lock;
    std::map<int, Entry> entries;
    int nextInstance = 1;
    LampArbiter arbiter;
    std::vector<LampWish> wishes;
    std::int64_t lastStepMs = 0;
    juce::DatagramSocket socket { true };
    bool ownClock = true;

    JUCE_DECLARE_NON_COPYABLE (LampVoice)
};
