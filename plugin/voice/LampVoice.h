#pragma once

/** The voice: the process's one sender of lamp states, shared by every instance. Each tick
    it turns every instance's transport into wishes, lets LampArbiter.h decide what goes to
    which lamp port (LampTarget.h), and sends it; LampDirectory.h keeps the lamps heard
    announcing, VoiceStalls.h the voice's own stops, LampGuard.h and Farewell.h the OFFs owed
    after a crash or after the last instance. This file is the thin owner of the sockets and
    the clock thread around those. */

#include <juce_audio_processors/juce_audio_processors.h>

#include "voice/LampArbiter.h"
#include "voice/LampDirectory.h"
#include "voice/LampGuard.h"
#include "voice/LampTarget.h"
#include "voice/VoiceStalls.h"
#include "drive/TransportSample.h"
#include "common/ProcessWide.h"
#include "common/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

/** The process's one voice to its lamps. Every instance registers the atomics its audio
    thread writes and, on each supervisor tick, which lamp it drives. The voice reads the
    wishes on its own 10 ms clock (a high-resolution timer thread that lives from the first
    instance to the last, through juce::SharedResourcePointer), decides with the arbiter and
    sends through its own socket.

    Its only lock is its own, held for one decision and its sends: it never waits on the
    configLock, so a state call or a credential-store call cannot hold up the lamp.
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
        that a lamp it alone held lit goes dark before the instance is gone. The last one's
        OFF is then repeated after the voice has gone (Farewell.h). */
    void remove (int instance);

    /** Every lamp heard announcing `studio` (any studio for 0) within the link's timeout,
        driven as `as` says (its state port, or all five): the voice adds these to an
        instance's lamps at each decision, so a lamp that appears or falls silent does so
        for every instance at the same decision. */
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

    /** What was last decided for a lamp port: -1 when nothing is. */
    int shownOn (const LampPort& port);

    //==============================================================================
    // The lamp directory's face, under the voice's lock (LampDirectory.h says what each does).

    /** A datagram from the lamp at this address, sent from that address; a lamp that had
        fallen silent hears its state at the next decision. */
    void heard (const juce::String& address, int studio, std::int64_t nowMs);

    int listen();
    void stopListening (int listener);

    /** The next announcement for this listener, oldest first, after reading the socket. */
    std::optional<LampProtocol::Announcement> nextAnnouncement (int listener, std::int64_t nowMs);

    using Answers = LampDirectory::Answers;

    bool claimQueries (const juce::String& address, std::int64_t nowMs);
    void answered (const juce::String& address, LampProtocol::Reply::Kind kind, int number);
    Answers answersOf (const juce::String& address);
    bool claimProbe (std::int64_t nowMs);

    /** Whether a lamp has spoken from this address in this process, and within the link's
        timeout, and what studio it last announced there. */
    LampHeard heardFrom (const juce::String& address, std::int64_t nowMs);

    /** The studio the lamp at this address last announced; 0 when it never announced. */
    int announcedStudio (const juce::String& address);

    /** The lamps heard announcing this studio (any, for 0) within the link's timeout. */
    std::vector<juce::String> lampsAnnouncing (int studio, std::int64_t nowMs);

    static constexpr size_t maxQueuedAnnouncements = LampDirectory::maxQueuedAnnouncements;
    static constexpr int maxAnnouncementReads = LampDirectory::maxAnnouncementReads;

    //==============================================================================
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
    void gatherWishesLocked (std::int64_t nowMs) TOLVO_REQUIRES (lock);
    bool send (const LampDatagram& datagram) TOLVO_REQUIRES (lock);
    void keepGuard (std::int64_t nowMs) TOLVO_REQUIRES (lock);

    struct Entry
    {
        Source source;
        std::vector<LampTarget> lamps;
        Announcing announcing;
        bool catchUp = false;
    };

    /** The entry's own lamps and those heard for its studio (heardFor: looked up per studio). */
    std::vector<LampTarget> lampsOfLocked (const Entry& entry, std::map<int, std::vector<juce::String>>& heardFor,
                                           std::int64_t nowMs) TOLVO_REQUIRES (lock);

    // Taken after configLock (the link asks the voice during its tick), never before it.
    GuardMutex lock TOLVO_ACQUIRED_AFTER (configLock);
    std::map<int, Entry> entries TOLVO_GUARDED_BY (lock);
    int nextInstance TOLVO_GUARDED_BY (lock) = 1;
    LampArbiter arbiter TOLVO_GUARDED_BY (lock);
    std::vector<LampWish> wishes TOLVO_GUARDED_BY (lock);
    VoiceStalls stalls TOLVO_GUARDED_BY (lock);
    std::int64_t lastStepMs TOLVO_GUARDED_BY (lock) = 0;
    std::int64_t lastWallMs TOLVO_GUARDED_BY (lock) = 0;
    juce::DatagramSocket socket TOLVO_GUARDED_BY (lock) { true };
    LampDirectory directory TOLVO_GUARDED_BY (lock);
    // Only a voice with its own clock has one: the clock is what beats to it.
    LampGuard guard TOLVO_GUARDED_BY (lock);
    std::atomic<bool> guardMissing { false };
    bool ownClock = true;

    JUCE_DECLARE_NON_COPYABLE (LampVoice)
};
