#pragma once

#include <cstdint>

/** Every duration the plug-in waits, repeats or gives up by, in one place: the link, the
    voice, the heard-lamps book, the window and the tests read them from here, so a change
    of one is made once and seen everywhere. All in milliseconds of the process's clock. */
namespace LampTimings
{
    //==============================================================================
    // Finding the lamp and keeping in step with it (the link).

    /** At most one probe ("PING") per process this often, however many instances search. */
    inline constexpr std::int64_t probeGapMs = 3000;

    /** A lamp heard within this long counts as present; silent longer, it is gone. */
    inline constexpr std::int64_t lampTimeoutMs = 35'000;

    /** The answer to the Wi-Fi details may come from the lamp's new address this long after
        they left. */
    inline constexpr std::int64_t detailsAnswerWindowMs = 30'000;

    /** The instances that did not ask the lamp's settings wait this long for the answers
        before asking themselves; one instance asks at most this often. */
    inline constexpr std::int64_t queryAnswerMs = 3000;

    //==============================================================================
    // The heard-lamps book.

    /** A lamp silent this long that speaks again has reappeared: it may have missed states. */
    inline constexpr std::int64_t reappearAfterMs = 10'000;

    //==============================================================================
    // The transport as the lamp sees it.

    /** The transport is believed only while the audio thread ran this recently (a block
        within 1.5 s). */
    inline constexpr std::int64_t audioAliveMs = 1499;

    /** A block that counted as recording keeps the lamp at REC this long. */
    inline constexpr std::int64_t recordingHoldMs = 400;

    //==============================================================================
    // The voice: what it repeats, and when it retries.

    /** A lamp state is said again this often while it holds. */
    inline constexpr std::int64_t repeatMs = 5000;

    /** OFF is repeated for this long after it began, then the lamp is left alone. */
    inline constexpr std::int64_t offRepeatForMs = 60'000;

    /** A state that could not leave is tried again after this long. */
    inline constexpr std::int64_t retryMs = 1000;

    /** A lit lamp's announcements are answered with its state at most this often. A reboot
        silences a lamp for longer than this, so its first announcement after one is always
        answered; a flood from its address earns one datagram a second. */
    inline constexpr std::int64_t answerGapMs = 1000;

    /** A lamp just moved to a studio is given this long to listen on its new port. */
    inline constexpr std::int64_t studioMoveMs = 50;

    /** After the first OFF of an instance that leaves, the repeats at these times from it. */
    inline constexpr std::int64_t farewellRepeatsAtMs[] = { 100, 250, 500 };

    /** The voice beats to its lamp guard this often (Guard::stoppedAfterMs without a beat
        is a host stopped whole). */
    inline constexpr std::int64_t guardBeatMs = 100;

    /** A guard that has not said hello this long after its start does not run here. */
    inline constexpr std::int64_t guardHelloMs = 2000;

    /** A guard told goodbye is given this long to exit before it is ended. */
    inline constexpr std::int64_t guardExitMs = 200;

    /** The voice's own clock steps this often. */
    inline constexpr int voiceClockPeriodMs = 10;

    /** A wall clock that ran ahead of the monotonic one by more than this between two
        decisions means the machine slept in between. */
    inline constexpr std::int64_t sleptMs = 2000;

    /** A gap between two decisions longer than this means the voice was stopped (its clock
        steps every 10 ms, a supervisor that steps it by hand every 100 ms). */
    inline constexpr std::int64_t lateStepMs = 250;

    /** Stalls further back than this no longer matter: a block that old is dead anyway. */
    inline constexpr std::int64_t stallsKeptForMs = 60'000;

    //==============================================================================
    // The window and the settings file.

    /** A second press of the reset button within this long of arming it is ignored. */
    inline constexpr std::int64_t resetConfirmDelayMs = 500;

    /** A send that waits for the stored password gives up and says why after this long. */
    inline constexpr std::int64_t pendingSendLimitMs = 30'000;

    /** Saves asked for during timer ticks reach the file at most this often. */
    inline constexpr std::int64_t minTickWriteGapMs = 1000;
}
