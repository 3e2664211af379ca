#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The program's console lines, written by a thread of their own: whoever logs (the lamp's
// UDP thread above all) only hands a line over and never waits for a terminal or a pipe.
// Lines beyond a rate, or beyond what the queue holds while the output is not being read,
// are left out and counted, and the log says how many once it can.
namespace tolvolamp
{

    class Log
    {
    public:
        struct Limits
        {
            size_t queuedLines = 512;     // waiting to be written; more are left out
            int linesPerSecond = 50;      // the steady rate of ordinary lines
            int burstLines = 200;         // how many may come at once
            int64_t noteEveryMs = 1000;   // "… lines left out" at most this often
            bool priorities = false;      // "<3>" before an error, "<6>" before a line…: the journal's syslog levels
        };

        // Writes to the two descriptors (usually 1 and 2); they stay the caller's.
        Log (int outFd, int errorFd, Limits limits);
        Log (int outFd, int errorFd) : Log (outFd, errorFd, Limits {}) {}
        ~Log();   // stop (1000 ms), unless stopped before

        Log (const Log&) = delete;
        Log& operator= (const Log&) = delete;

        // Hands over one line (without its newline); false when it was left out. nowMs is
        // std::chrono::steady_clock's milliseconds (the writer reports left-out lines by that
        // clock too). Never blocks on the output.
        bool line (const std::string& text, int64_t nowMs);

        // The same at debug priority: what only --verbose asks for (a line per datagram).
        bool detail (const std::string& text, int64_t nowMs);

        // A line that must not be lost to the rate (ready, stopped), held back only by the queue.
        bool notice (const std::string& text, int64_t nowMs);

        // An error line, to the error descriptor: not held back by the rate, only by the queue.
        bool error (const std::string& text, int64_t nowMs);

        // Writes what is queued, and how many lines were left out, waiting at most waitMs for
        // the output; a writer still stuck after that is left behind (it ends with the program).
        // Only the first stop waits: a stop's time is bounded once, not once per caller.
        void stop (int waitMs);

        uint64_t linesWritten() const;   // whole lines that reached the output
        uint64_t linesLeftOut() const;   // every line left out so far

        // A one-shot "N lines left out" when some are waiting to be reported and the last such
        // note was at least noteEveryMs ago; the writer thread calls it with its own clock.
        void reportLeftOut (int64_t nowMs);

    private:
        struct Shared;
        std::shared_ptr<Shared> shared;
    };

}   // namespace tolvolamp
