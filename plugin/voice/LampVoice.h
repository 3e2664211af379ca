#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "voice/HeardLamps.h"
#include "voice/LampGuard.h"
#include "protocol/LampProtocol.h"
#include "drive/TransportSample.h"
#include "common/ProcessWide.h"
#include "common/ThreadSafety.h"
#include "voice/VoiceStalls.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

struct LampPort;

//==============================================================================
/** Which lamp a wish is for: an address and the state port of its studio, or all five
    state ports when the studio is "all studios". Instances that name the same target
    share one voice to that lamp. */
struct LampTarget
{
    juce::String address;
    int port = 0;
    bool allStudios = false;

    /** A target that can be sent to: a lamp's IPv4 address, and a port for one studio unless all. */
    bool isUsable() const;

    /** The state ports the target reaches: its studio's, or all five. */
    std::vector<LampPort> ports() const;

    bool operator<(const LampTarget& other) const;
    bool operator== (const LampTarget& other) const;
};

/** What one instance wants its lamp to show at one moment. */
struct LampWish
{
    int instance = 0;
    LampTarget lamp;
    int state = 0;          // 0 off, 1 play, 2 rec: the numbers of LampState
    bool counts = false;    // its audio is alive or its manual switch is on
    bool catchUp = false;   // its link to the lamp has just come up
};

/** One state port of one lamp: what the lamp listens on for one studio. An all-studios
    target covers five of them; wishes are combined per port, so two targets that reach
    the same port never send it different states. */
struct LampPort
{
    juce::String address;
    int port = 0;

    bool operator<(const LampPort& other) const;
    bool operator== (const LampPort& other) const { return address == other.address && port == other.port; }
};

/** One lamp-state datagram to send. */
struct LampDatagram
{
    LampPort to;
    int state = 0;

    bool operator== (const LampDatagram& other) const { return to == other.to && state == other.state; }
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

    /** excusedMs: how long, since the latest block, the one judging was itself stopped; that
        time is no silence of the audio thread. */
    static TransportWish from (std::int64_t lastBlockMs, bool hostPlaying, std::int64_t lastRecMs,
                               bool manualOn, std::int64_t nowMs, std::int64_t excusedMs = 0);

    static TransportWish from (const TransportSample::Seen& seen, bool manualOn, std::int64_t nowMs,
                               std::int64_t excusedMs = 0)
    {
        return from (seen.lastBlockMs, seen.hostPlaying, seen.lastRecMs, manualOn, nowMs, excusedMs);
    }
};

//==============================================================================
/** The arbiter behind a lamp's voice: given every instance's wish and the time, it decides
    which datagrams go out. No sockets and no clock of its own, so tests drive it as a
    table of wishes over time.

    Per lamp port: the strongest state wished by an instance that counts (REC over PLAY
    over OFF; OFF when none counts) goes out when it changes and when a link comes up. REC
    and PLAY are repeated every 5 s; OFF is repeated on the same schedule for a minute, so
    a lamp that lost every datagram of a Wi-Fi drop as the take ended still goes dark,
    then the lamp is left alone. A datagram that did not leave (failed()) is not counted
    as told and is tried again after a second; an OFF only within its minute, so an
    address that keeps failing (a lamp that left) is not tried for ever.

    The process speaks only to lamps it lit: a port no counting instance ever wished REC or
    PLAY for is never sent anything, not even OFF, so a stopped host cannot darken a lamp
    another process lights; and once a lamp's OFF minute is over, a catch-up sends it
    nothing.

    A lit port that drops out of the wishes (its lamp fell silent for the link, or another
    took its address) is not darkened at once: it shows its studio's state (the strongest
    any counting instance wants on that studio's port) until that is OFF, and hears OFF
    like any other; within the minute of that OFF it still follows its studio, so the next
    take lights it again. So a lamp whose
    announcements are lost mid-take stays red, and one left by a takeover goes dark after
    the take. Only a dark port is forgotten when its lamp moved (moved()).
*/
class LampArbiter
{
public:
    std::vector<LampDatagram> step (const std::vector<LampWish>& wishes, std::int64_t nowMs);

    /** The datagram did not leave: the lamp was not told. */
    void failed (const LampDatagram& datagram);

    /** The lamp at this address spoke again after a silence: at the next step it hears
        the state it should show (if this process ever lit it). */
    void catchUp (const juce::String& address);

    /** The lamp at port.address announced the studio of this port. If this process lights
        that port, the lamp hears its state at the next step (at most once per
        LampTimings::answerGapMs): however its announcements went before (lost for a while,
        a reboot among them, two reboots in a row), a lamp that came back dark mid-take is
        lit again at once, with no guess at whether it restarted. */
    void announced (const LampPort& port);

    /** The machine slept: every lamp this process lit hears its state at the next step. */
    void catchUpAll();

    /** The lamp that stood at this address moved away: at the next step the dark ports
        there that no instance names any more are forgotten, their OFF repeats with them. A
        lit one follows its take to the end first. */
    void moved (const juce::String& address);

    /** This process just moved the lamp at port.address to the studio of this port: the
        lamp listens there now, showing whatever it showed before, so at the next step it
        hears that studio's state, OFF included, lit by this process or not. */
    void adopt (const LampPort& port, std::int64_t nowMs);

    /** Whether this process lights the lamp at this address on a port other than `port`:
        moving it to `port`'s studio now would darken a take. */
    bool litElsewhere (const juce::String& address, int port) const;

    /** What was last decided for a lamp port: -1 when this process never lit it. */
    int shownOn (const LampPort& port) const;

    /** The ports that went dark less than one repeat ago, or whose OFF did not leave: what
        a voice that stops now still owes its lamps. */
    std::vector<LampPort> darkeningAt (std::int64_t nowMs) const;

    /** The ports lit now and those darkeningAt: what a crash of the process now would leave
        owed (its lamp guard sends them OFF). */
    std::vector<LampPort> owedAt (std::int64_t nowMs) const;

private:
    struct Lamp
    {
        int shown = -1;
        bool told = false;
        bool catchUp = false;
        std::int64_t lastSendMs = 0;
        std::int64_t offSinceMs = 0;
        std::int64_t quietUntilMs = 0;   // moved to this studio just now: nothing before this
        bool answerDue = false;          // it announced itself while lit
        std::optional<std::int64_t> lastAnswerMs;
    };

    std::map<LampPort, Lamp> lamps;
    std::vector<juce::String> movedAway;
};

//==============================================================================
/** The process's one voice to its lamps. Every instance registers the atomics its audio
    thread writes and, on each supervisor tick, which lamp it drives. The voice reads the
    wishes on its own 10 ms clock (a high-resolution timer thread that lives from the first
    instance to the last, through juce::SharedResourcePointer), decides with the arbiter and
    sends through its own socket.

    Its only lock is its own, held for one decision and its sends: it never waits on the
    configLock, so a state call or a credential-store call cannot hold up the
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
        const TransportSample* transport = nullptr;
        const juce::AudioParameterBool* manual = nullptr;
    };

    /** Registers an instance; it drives no lamp until it publishes one. */
    int add (const Source& source);

    /** Takes an instance out and decides at once (at the time of the latest decision), so
        that a lamp it alone held lit goes dark before the instance is gone. When the last
        instance of the process goes, the voice goes with it: its OFF is repeated a few
        times over the next half second (see Farewell.h), so one lost datagram does not
        leave the lamp red. */
    void remove (int instance);

    /** Every lamp heard announcing `studio` (any studio for 0) within the link's timeout,
        driven as `as` says (its state port, or all five): the voice adds these to an
        instance's lamps at each decision, so a lamp that appears or falls silent does so
        for every instance at the same decision, never for one before the others. */
    struct Announcing
    {
        int studio = -1;   // -1: none
        LampTarget as;
    };

    /** Which lamps the instance drives now (its lamp and the others heard for its studio);
        catchUp when its link has just come up; movedFrom, when not empty, the address its
        lamp has just left (forgotten without OFF unless another instance still names it). */
    void publish (int instance, const std::vector<LampTarget>& lamps, bool catchUp, const juce::String& movedFrom,
                  const Announcing& announcing);

    void publish (int instance, const std::vector<LampTarget>& lamps, bool catchUp, const juce::String& movedFrom = {})
    {
        publish (instance, lamps, catchUp, movedFrom, Announcing {});
    }

    /** One decision at the given time: reads every wish and sends what the arbiter says.
        wallMs is a clock that runs on while the machine sleeps (the monotonic one stands
        still): when it ran ahead, the machine woke, and every lit lamp hears its state. */
    void step (std::int64_t nowMs, std::int64_t wallMs);
    void step (std::int64_t nowMs) { step (nowMs, nowMs); }

    /** Whether moving the lamp at this address to this studio would take it from a studio
        where this process lights it now. */
    bool wouldDarken (const juce::String& address, int studio);

    /** The lamp at this address was just moved to this studio (0: all studios) by one of the
        process's instances: it hears that studio's state at the next decision. */
    void reconfigured (const juce::String& address, int studio, std::int64_t nowMs);

    /** What was last decided for a lamp port: -1 when this process never lit it. */
    int shownOn (const LampPort& port);

    /** A datagram from the lamp at this address, sent from that address (announcing a
        studio, or HeardLamps::notAnAnnouncement for a reply). A lamp that had fallen silent
        hears its state at the next decision. */
    void heard (const juce::String& address, int studio, std::int64_t nowMs);

    /** Every link of the process reads the lamps' announcements through here: the process
        has one socket on the announcement port, so an announcement sent to this host alone
        (not broadcast) reaches every instance, not the one socket the system picked. */
    int listen();
    void stopListening (int listener);

    /** The next announcement for this listener, oldest first. Only one whose sender is the
        address it names is passed on (and recorded as heard); a host claiming to be another
        changes nothing. */
    std::optional<LampProtocol::Announcement> nextAnnouncement (int listener, std::int64_t nowMs);

    /** What a lamp answered to the link-up queries (brightness, mode, studio), asked once
        per lamp per process: the first instance whose link comes up asks, the others take
        its answers, so a hundred instances do not ask a hundred times in one tick. */
    struct Answers
    {
        std::int64_t askedMs = 0;                      // when the latest round of queries went out; 0 never
        int brightness = -1, mode = -1, studio = -1;   // -1: not answered in that round
    };

    /** True when this caller is to ask the lamp now: no instance asked it within
        LampTimings::queryAnswerMs. */
    bool claimQueries (const juce::String& address, std::int64_t nowMs);

    /** The lamp's answer to one query, for every instance of the process. */
    void answered (const juce::String& address, LampProtocol::Reply::Kind kind, int number);

    Answers answersOf (const juce::String& address);

    /** True when this caller is to probe for a lamp now: no instance of the process
        probed within LampTimings::probeGapMs, however many instances search. */
    bool claimProbe (std::int64_t nowMs);

    /** Whether a lamp has spoken from this address in this process, and within the link's
        timeout, and what studio it last announced there. */
    LampHeard heardFrom (const juce::String& address, std::int64_t nowMs);

    /** The studio the lamp at this address last announced; 0 when it never announced. */
    int announcedStudio (const juce::String& address);

    /** The lamps heard announcing this studio (any, for 0) within the link's timeout. */
    std::vector<juce::String> lampsAnnouncing (int studio, std::int64_t nowMs);

    /** Announcements kept for a listener that has not read them (the oldest make room), and
        read from the socket at one go: a flood costs bounded work and memory. */
    static constexpr size_t maxQueuedAnnouncements = 32;
    static constexpr int maxAnnouncementReads = 64;

    /** Whether voices made from now on run their own clock. Tests that drive time by hand
        turn it off; a real host always has it. */
    static void setOwnClock (bool enabled) noexcept;
    bool hasOwnClock() const noexcept { return ownClock; }

    /** Where voices made from now on find their lamp guard program; empty (the default): where
        GuardHelper looks, from the binary. Tests name a missing one. */
    static void setGuardProgram (const std::string& path);

    /** Whether this voice's lamp guard could not be started (LampGuard.h): a crash of the
        host would then leave a lit lamp lit. */
    bool guardUnavailable() const noexcept { return guardMissing.load(); }

    /** The guard's process id while one runs; -1 otherwise (the tests look at it). */
    pid_t guardProcess();

private:
    void hiResTimerCallback() override;
    void stepLocked (std::int64_t nowMs, std::int64_t wallMs) TOLVO_REQUIRES (lock);
    void readAnnouncementsLocked (std::int64_t nowMs) TOLVO_REQUIRES (lock);
    bool send (const LampDatagram& datagram) TOLVO_REQUIRES (lock);
    void keepGuard (std::int64_t nowMs) TOLVO_REQUIRES (lock);

    struct Entry
    {
        Source source;
        std::vector<LampTarget> lamps;
        Announcing announcing;
        bool catchUp = false;
    };

    // Taken after configLock (the link asks the voice during its tick), never before it.
    GuardMutex lock TOLVO_ACQUIRED_AFTER (configLock);
    std::map<int, Entry> entries TOLVO_GUARDED_BY (lock);
    int nextInstance TOLVO_GUARDED_BY (lock) = 1;
    LampArbiter arbiter TOLVO_GUARDED_BY (lock);
    std::vector<LampWish> wishes TOLVO_GUARDED_BY (lock);
    HeardLamps heardLamps TOLVO_GUARDED_BY (lock);
    VoiceStalls stalls TOLVO_GUARDED_BY (lock);
    std::int64_t lastStepMs TOLVO_GUARDED_BY (lock) = 0;
    std::int64_t lastWallMs TOLVO_GUARDED_BY (lock) = 0;
    juce::DatagramSocket socket TOLVO_GUARDED_BY (lock) { true };
    juce::DatagramSocket announceSocket TOLVO_GUARDED_BY (lock) { false };
    std::map<int, std::deque<LampProtocol::Announcement>> announcementsFor TOLVO_GUARDED_BY (lock);
    std::map<juce::String, Answers> answers TOLVO_GUARDED_BY (lock);   // at most HeardLamps::maxLamps, the oldest asked make room
    int nextListener TOLVO_GUARDED_BY (lock) = 1;
    std::optional<std::int64_t> lastProbeMs TOLVO_GUARDED_BY (lock);
    // Only a voice with its own clock has one: the clock is what beats to it.
    LampGuard guard TOLVO_GUARDED_BY (lock);
    std::atomic<bool> guardMissing { false };
    bool ownClock = true;

    JUCE_DECLARE_NON_COPYABLE (LampVoice)
};
