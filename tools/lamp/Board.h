#pragma once

#include "LampModel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvolamp
{

    // Hands the lamp's state to the page's viewers. The lamp side only ever replaces the latest
    // view under a short lock and wakes the viewers; it never waits for one. A viewer that falls
    // behind skips straight to the newest state instead of queueing the ones it missed.
    class Board
    {
    public:
        static constexpr int ownStudio = 0;   // "whatever studio the lamp is set to"

        // A view that differs only in when the plug-in was last heard (a repeat, or a flood of
        // them) reaches viewers at most this often; any other change goes out at once.
        static constexpr int64_t heardOnlyEveryMs = 250;

        struct Entry
        {
            View view;
            uint64_t version = 0;
            int64_t publishedMs = 0;   // when the version last moved
        };

        // views[0] is the lamp's own studio, views[1..5] each studio; a version moves only where the
        // view differs or `touched` says so, and for the heard time alone no sooner than
        // heardOnlyEveryMs after the last move. Every call also stamps lastRoundMs.
        void publish (const std::array<View, 6>& views, const std::array<bool, 6>& touched, int64_t nowMs);

        // When the lamp's UDP thread last published (it does every round): 0 = never.
        int64_t lastRoundMs() const;

        Entry latest (int studio) const;

        enum class Wait
        {
            changed,
            timeout,
            closed
        };

        // Blocks until the studio's version passes `seen`, the timeout runs out or close() is called.
        Wait waitNewer (int studio, uint64_t seen, std::chrono::milliseconds timeout, Entry& out) const;

        void close();
        bool closed() const;

        // An eventfd (non-blocking) that every publish which moved a version also counts up, for
        // a reader that waits in poll() rather than on the board's condition (the MQTT link).
        // Writing it never waits. -1: none.
        void wakeOnChange (int eventFd);

    private:
        std::atomic<int> wakeFd { -1 };
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::array<Entry, 6> entries {};
        int64_t roundMs = 0;
        bool isClosed = false;
    };

}   // namespace tolvolamp
