#pragma once

#include "voice/LampTarget.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

/** What one instance wants its lamp to show at one moment. */
struct LampWish
{
    int instance = 0;
    LampTarget lamp;
    int state = 0;          // 0 off, 1 play, 2 rec: the numbers of LampDriver::LampState
    bool counts = false;    // its audio is alive or its manual switch is on
    bool catchUp = false;   // its link to the lamp has just come up
};

/** One lamp-state datagram to send. */
struct LampDatagram
{
    LampPort to;
    int state = 0;

    bool operator== (const LampDatagram& other) const { return to == other.to && state == other.state; }
};

//==============================================================================
/** The arbiter behind a lamp's voice: from every instance's wish and the time it decides
    which datagrams go out, with no socket and no clock of its own. step() is combine() (the
    wishes into one demand per port) and decide() per port, the rules being decide()'s:

    - Per port the strongest state of the counting instances goes out when it changes, when a
      link comes up or the lamp announces itself; REC and PLAY are repeated every 5 s, OFF for
      a minute (a lamp that lost the take's end still goes dark), then the lamp is left alone.
      A datagram that did not leave (failed()) is tried again after a second.
    - The process speaks only to lamps it lit: a port never wished REC or PLAY hears nothing,
      not even OFF, and after its OFF minute a catch-up sends it nothing.
    - A lit port out of the wishes (its announcements lost, its address taken) follows its
      studio's state to OFF, so a take is not cut short; only a dark port is forgotten when
      its lamp moved (moved()).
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
        LampTimings::answerGapMs), so one that came back dark mid-take is lit again at once. */
    void announced (const LampPort& port);

    /** The machine slept: every lamp this process lit hears its state at the next step. */
    void catchUpAll();

    /** The lamp that stood at this address moved away: at the next step the dark ports
        there that no instance names any more are forgotten, their OFF repeats with them. */
    void moved (const juce::String& address);

    /** This process just moved the lamp at port.address to the studio of this port: the
        lamp listens there now, showing whatever it showed before, so at the next step it
        hears that studio's state, OFF included, lit by this process or not. */
    void adopt (const LampPort& port, std::int64_t nowMs);

    /** Whether this process lights the lamp at this address on a port other than `port`:
        moving it to `port`'s studio now would darken a take. */
    bool litElsewhere (const juce::String& address, int port) const;

    /** What was last decided for a lamp port: -1 when nothing is (never lit, or just
        adopted and not decided yet). */
    int shownOn (const LampPort& port) const;

    /** The ports that went dark less than one repeat ago, or whose OFF did not leave: what
        a voice that stops now still owes its lamps. */
    std::vector<LampPort> darkeningAt (std::int64_t nowMs) const;

    /** The ports lit now and those darkeningAt: what a crash of the process now would leave
        owed (its lamp guard sends them OFF). */
    std::vector<LampPort> owedAt (std::int64_t nowMs) const;

    //==============================================================================
    /** What this process last decided a port shows. Undecided: first named, or adopted,
        and not decided yet. */
    enum class Shown
    {
        Undecided,
        Off,
        Play,
        Rec
    };

    /** The record kept per port this process speaks to. */
    struct Lamp
    {
        Shown shown = Shown::Undecided;
        bool told = false;      // the latest datagram left
        bool catchUp = false;   // it is to hear its state at the next decision
        std::int64_t lastSendMs = 0;
        std::int64_t offSinceMs = 0;
        std::int64_t quietUntilMs = 0;   // moved to this studio just now: nothing before this
        bool answerDue = false;          // it announced itself while lit
        std::optional<std::int64_t> lastAnswerMs;
    };

    /** What the wishes ask of one port at one step. */
    struct Demand
    {
        bool named = false;          // a wish names this port
        int wished = 0;              // the strongest state its counting instances wish
        bool catchUp = false;        // the link of a counting instance naming it just came up
        std::optional<int> studio;   // the strongest any counting instance wishes on this port number, any address
        bool addressLeft = false;    // the lamp at its address just moved away (moved())
    };

    /** The wishes of one step, combined per port and per studio's port number. */
    struct Demands
    {
        std::map<LampPort, Demand> named;
        std::map<int, int> studios;

        /** The demand on a port, named or not. */
        Demand on (const LampPort& port, bool addressLeft) const;
    };

    static Demands combine (const std::vector<LampWish>& wishes);

    /** One port's record after a decision, whether its state goes out now, and whether the
        record is dropped. */
    struct Decision
    {
        Lamp lamp;
        bool send = false;
        bool forget = false;
    };

    static Decision decide (const Lamp& lamp, const Demand& demand, std::int64_t nowMs);

    /** The datagram's number for a decided state (0 off, 1 play, 2 rec). */
    static int stateOf (Shown shown);

private:
    std::map<LampPort, Lamp> lamps;
    std::vector<juce::String> movedAway;
};
