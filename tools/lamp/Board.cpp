#include "Board.h"

namespace tolvolamp
{

    void Board::publish (const std::array<View, 6>& views, const std::array<bool, 6>& touched)
    {
        bool any = false;

        {
            std::lock_guard<std::mutex> lock (mutex);

            for (size_t i = 0; i < views.size(); ++i)
            {
                if (touched[i] || views[i] != entries[i].view || entries[i].version == 0)
                {
                    entries[i].view = views[i];
                    ++entries[i].version;
                    any = true;
                }
            }
        }

        if (any)
            changed.notify_all();
    }

    Board::Entry Board::latest (int studio) const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return entries[(size_t) studio];
    }

    Board::Wait Board::waitNewer (int studio, uint64_t seen, std::chrono::milliseconds timeout, Entry& out) const
    {
        std::unique_lock<std::mutex> lock (mutex);
        const auto& entry = entries[(size_t) studio];

        if (! changed.wait_for (lock, timeout, [&]
                                {
                                    return isClosed || entry.version > seen;
                                }))
            return Wait::timeout;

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
