#pragma once

#include "GuardChannel.h"
#include "GuardLogic.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

/** The voice's side of its lamp guard (tools/lamp-guard): a small process outside the
    host that sends the lit lamps their OFF when the host dies, or stops whole for
    Guard::stoppedAfterMs. The owner starts it the first time the voice owes a lamp an OFF
    (it lit one), tells it on each decision which lamps those are whenever that changes,
    beats on the voice's clock, and says goodbye at the clean end. Nothing here blocks the
    voice: the channel is written without waiting, and the guard's hello and answers are
    read without waiting on the next steps.

    Where the guard cannot run (no helper file, a host that forbids child processes, no
    hello within LampTimings::guardHelloMs) the voice works as it did without one, and
    unavailable() says so. One owner per voice; the voice calls it under its lock. */
class LampGuard
{
public:
    LampGuard() = default;
    ~LampGuard() { goodbye(); }

    /** One decision of the voice at nowMs, with the lamps it owes an OFF now (lit, or just
        darkened). True when the guard has just said its OFFs for a stopped host are over:
        the voice then makes its own states reach the lamps after them. */
    bool step (const std::vector<Guard::Lamp>& owed, std::int64_t nowMs);

    /** The clean end: the guard exits without a word to any lamp; waited for briefly. */
    void goodbye();

    /** The guard could not be started, or died at its start, and is not tried again. */
    bool unavailable() const noexcept { return gaveUp; }

    /** The guard's process id while one runs (the tests look at it); -1 otherwise. */
    pid_t process() const noexcept { return pid; }

    /** The guard has said hello. */
    bool running() const noexcept { return end >= 0 && hello; }

    /** The plug-in's end of the channel, -1 without one (the tests look at it). */
    int channel() const noexcept { return end; }

    /** Where the guard program is, for the tests; found from the binary when empty. */
    void setProgram (const std::string& path) { program = path; }

    /** Starts the guard this often at most over the voice's life: one killed from outside is
        started again, one that keeps dying is given up. */
    static constexpr int maxStarts = 3;

private:
    bool start (std::int64_t nowMs);
    void lost();
    void reap (bool waitBriefly);
    void flush();

    std::string program;
    int end = -1;
    pid_t pid = -1;
    bool hello = false;
    bool gaveUp = false;
    int starts = 0;
    std::int64_t startedMs = 0;
    std::int64_t lastBeatMs = 0;
    std::vector<Guard::Lamp> told;
    bool toldAny = false;
    std::string unsent;
    GuardChannel::LineReader reader;
};
