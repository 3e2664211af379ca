/*
 * Keeps the newest view for six slots behind one mutex and counts a version up for a slot when its
 * view is replaced. A publisher compares new views with the stored ones, then wakes waiting
 * threads through the condition variable and an optional eventfd. Readers copy an entry at once or
 * block until its version passes the one they hold, and closing releases the blocked ones.
 */
#include "Board.h"

#include <unistd.h>

namespace tolvolamp
{

    namespace
    {
        bool onlyHeardTimeDiffers (View a, const View& b)
        {
            a.lastHeardMs = b.lastHeardMs;
            return a == b;
        }
    }

    void Board::publish (const std::array<View, 6>& views, const std::array<bool, 6>& touched, int64_t nowMs)
    {
        bool any = false;

        {
            std::lock_guard<std::mutex> lock (mutex);
            roundMs = nowMs;

            for (size_t i = 0; i < views.size(); ++i)
            {
                auto& entry = entries[i];
                // Version 0 marks a slot that was never filled, so the first view goes in even if
                // it equals the default one.
                const bool first = entry.version == 0;

                if (! first && ! touched[i] && views[i] == entry.view)
                    continue;

                // A flood of repeats must not become a flood of events to every viewer: the
                // heard time waits, and the next round after the pause carries the latest.
                if (! first && ! touched[i] && onlyHeardTimeDiffers (views[i], entry.view) && nowMs - entry.publishedMs < heardOnlyEveryMs)
                    continue;

                // A skipped view is not stored, so the difference survives: moved at 1000, a
                // repeat at 1100 waits, and a round at 1250 publishes it.
                entry.view = views[i];
                entry.publishedMs = nowMs;
                ++entry.version;
                any = true;
            }
        }

        if (any)
        {
            // Notified after the lock is released, so woken viewers don't run straight into it.
            changed.notify_all();

            if (const int fd = wakeFd.load(); fd >= 0)
            {
                const uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write (fd, &one, sizeof (one));
            }
        }
    }

    void Board::wakeOnChange (int eventFd)
    {
        wakeFd = eventFd;
    }

    int64_t Board::lastRoundMs() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return roundMs;
    }

    Board::Entry Board::latest (int studio) const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return entries[(size_t) studio];
    }

    Board::Wait Board::waitNewer (int studio, uint64_t seen, std::chrono::milliseconds timeout, Entry& out) const
    {
        std::unique_lock<std::mutex> lock (mutex);
        // The reference is read again after each wake, under the lock, so it shows the latest
        // entry; studio must be 0 to 5, as nothing checks it.
        const auto& entry = entries[(size_t) studio];

        if (! changed.wait_for (lock, timeout, [&]
                                {
                                    return isClosed || entry.version > seen;
                                }))
            return Wait::timeout;

        // Closing wins over a newer version, and out stays untouched here as on a timeout.
        if (isClosed)
            return Wait::closed;

        out = entry;
        return Wait::changed;
    }

    void Board::close()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            isClosed = true;
        }

        changed.notify_all();
    }

    bool Board::closed() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return isClosed;
    }

}   // namespace tolvolamp
