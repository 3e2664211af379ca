/*
 * Takes console lines from calling threads into a bounded queue and lets one detached thread write
 * them to the descriptors. Calls pass through one gate under the mutex, which refuses lines when
 * stopping, when the queue is full or, for ordinary lines, when the rate allowance is spent. The
 * writer swaps the whole queue out and writes it unlocked, so callers contend only for short
 * bookkeeping. Refused lines are counted and later turn into a single note in the same queue.
 * Stopping closes the gate first, then waits a bounded time for queue and batch to empty.
 */
#include "Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

namespace tolvolamp
{

    // Everything both the callers and the writer touch. It is owned jointly through a shared_ptr,
    // so it outlives the Log object if the writer is still blocked.
    struct Log::Shared
    {
        // syslog's levels, as the journal reads them from a "<N>" before a line.
        static constexpr int error = 3, warning = 4, notice = 5, info = 6, debug = 7;

        // The descriptor travels with the line, so output and error lines share one queue and are
        // written in the order they were accepted.
        struct Entry
        {
            int fd;
            int priority;
            std::string text;
        };

        // The allowance starts full: with 200 burst lines it holds 200000 thousandths, so the
        // first 200 ordinary lines pass without waiting for a refill.
        Shared (int outToUse, int errorToUse, Limits limitsToUse)
            : outFd (outToUse), errorFd (errorToUse), limits (limitsToUse),
              milliTokens (int64_t (limitsToUse.burstLines) * 1000)
        {
        }

        const int outFd, errorFd;
        const Limits limits;

        std::mutex mutex;
        std::condition_variable wake, drained;
        std::deque<Entry> queue;
        // Needed beside the queue, which is already empty while a swapped-out batch is still being
        // written.
        bool writing = false;   // the writer holds a batch it has not finished
        bool stopping = false;
        bool stopWaited = false;
        // Counted in thousandths of a line so that milliseconds times lines per second needs no
        // division: at 50 a second, each millisecond adds 50, and a line costing 1000 is earned
        // back in 20 ms.
        int64_t milliTokens;
        // Negative until the first rated line, which therefore gets no refill for the time before
        // it.
        int64_t tokensAtMs = -1;
        uint64_t unreported = 0;   // left out since the last note
        // Far enough back that the first note is due at once, yet halved so the subtraction cannot
        // overflow: even the INT64_MAX / 2 used at shutdown gives a difference of exactly
        // INT64_MAX.
        int64_t lastNoteMs = INT64_MIN / 2;

        // Atomic because the writer counts written lines without the mutex and both totals are
        // read without it.
        std::atomic<uint64_t> written { 0 }, leftOut { 0 };

        // Called with the mutex held.
        bool takeToken (int64_t nowMs)
        {
            const int64_t full = int64_t (limits.burstLines) * 1000;

            // Refills for the time passed, capped at the burst: 100 ms at 50 lines a second adds
            // 5000, which is five lines.
            if (tokensAtMs >= 0 && nowMs > tokensAtMs)
                milliTokens = std::min (full, milliTokens + (nowMs - tokensAtMs) * limits.linesPerSecond);

            // Never moves back, so a caller arriving with a slightly older time cannot have the
            // same interval credited twice.
            tokensAtMs = std::max (tokensAtMs, nowMs);

            // A fraction of a line stays in the bucket and counts towards the next one.
            if (milliTokens < 1000)
                return false;

            milliTokens -= 1000;
            return true;
        }

        // Called with the mutex held.
        void queueNoteIfDue (int64_t nowMs)
        {
            if (unreported == 0 || nowMs - lastNoteMs < limits.noteEveryMs)
                return;

            // One entry past the limit at most: the note is what the reader most needs to see.
            queue.push_back ({ outFd, warning, "tolvo-lamp: " + std::to_string (unreported) + " log line" + (unreported == 1 ? "" : "s") + " left out (more than " + std::to_string (limits.linesPerSecond) + " a second, or the output was not being read)" });
            // Only the count since the last note restarts; leftOut keeps the running total.
            unreported = 0;
            lastNoteMs = nowMs;
            wake.notify_one();
        }

        // The one gate for all four kinds of line. A false return means the line was dropped, and
        // the caller need not retry or clean up.
        bool add (int fd, int priority, const std::string& text, int64_t nowMs, bool rated)
        {
            std::lock_guard<std::mutex> lock (mutex);

            // Lines arriving after the stop are refused without being counted, so the final note's
            // number cannot change behind the writer.
            if (stopping)
                return false;

            // The queue is tested first, so a line refused for lack of room spends no token.
            // Unrated lines skip the bucket but still respect the queue.
            if (queue.size() >= limits.queuedLines || (rated && ! takeToken (nowMs)))
            {
                ++unreported;
                ++leftOut;
                return false;
            }

            // Queued ahead of the new line, so the note appears where the gap was.
            queueNoteIfDue (nowMs);
            queue.push_back ({ fd, priority, text });
            wake.notify_one();
            return true;
        }

        // A pipe or terminal may accept only part of a line, so this continues from the bytes
        // already taken. An interrupted call is retried; any other failure gives up on this line,
        // which then is not counted as written.
        static bool writeAll (int fd, const std::string& bytes)
        {
            size_t done = 0;

            while (done < bytes.size())
            {
                const auto n = ::write (fd, bytes.data() + done, bytes.size() - done);

                if (n < 0 && errno == EINTR)
                    continue;

                if (n <= 0)
                    return false;

                done += (size_t) n;
            }

            return true;
        }

        static int64_t steadyMs()
        {
            using namespace std::chrono;
            return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
        }

        // The writer: takes everything queued at once and writes it outside the lock, so a
        // blocked output holds up this thread alone.
        void run()
        {
            std::unique_lock<std::mutex> lock (mutex);

            for (;;)
            {
                // The timeout matters when no more lines come: it wakes the writer to report lines
                // left out earlier. The condition keeps a wake-up sent before the wait began from
                // being missed.
                wake.wait_for (lock, std::chrono::milliseconds (limits.noteEveryMs),
                               [this]
                               {
                                   return stopping || ! queue.empty();
                               });

                // While stopping, a far-future time makes any pending note due regardless of when
                // the last one went out.
                queueNoteIfDue (stopping ? INT64_MAX / 2 : steadyMs());

                if (queue.empty())
                {
                    drained.notify_all();

                    // Checked only with an empty queue, so lines accepted before the stop are
                    // still attempted before the thread ends.
                    if (stopping)
                        return;

                    continue;
                }

                std::deque<Entry> batch;
                // Swapping keeps the lock short however many lines wait, and leaves callers a
                // fresh queue to fill during the writes.
                batch.swap (queue);
                // Set before unlocking; otherwise stop() could see an empty queue and return with
                // the batch unwritten.
                writing = true;
                lock.unlock();

                for (auto& entry : batch)
                    if (writeAll (entry.fd, (limits.priorities ? "<" + std::to_string (entry.priority) + ">" : std::string()) + entry.text + "\n"))
                        ++written;

                // The flag is cleared under the lock, and the next round announces the drained
                // state if nothing new has arrived.
                lock.lock();
                writing = false;
            }
        }
    };

    Log::Log (int outFd, int errorFd, Limits limits)
        : shared (std::make_shared<Shared> (outFd, errorFd, limits))
    {
        // The thread holds the shared part: should stop() leave it stuck in a write, it still
        // owns everything it touches.
        std::thread ([keep = shared]
                     {
                         keep->run();
                     })
            .detach();
    }

    // Returns without waiting when stop() was called before, since only the first stop waits.
    Log::~Log()
    {
        stop (1000);
    }

    bool Log::line (const std::string& text, int64_t nowMs)
    {
        return shared->add (shared->outFd, Shared::info, text, nowMs, true);
    }

    bool Log::detail (const std::string& text, int64_t nowMs)
    {
        return shared->add (shared->outFd, Shared::debug, text, nowMs, true);
    }

    // Bypasses the rate and spends no token, so it does not reduce what ordinary lines may use.
    bool Log::notice (const std::string& text, int64_t nowMs)
    {
        return shared->add (shared->outFd, Shared::notice, text, nowMs, false);
    }

    bool Log::error (const std::string& text, int64_t nowMs)
    {
        return shared->add (shared->errorFd, Shared::error, text, nowMs, false);
    }

    void Log::stop (int waitMs)
    {
        std::unique_lock<std::mutex> lock (shared->mutex);
        // Set under the mutex, so no line can slip into the queue after this point.
        shared->stopping = true;
        shared->wake.notify_one();

        // Later callers return here at once, even if the first one is still waiting.
        if (std::exchange (shared->stopWaited, true))
            return;

        // The wait releases the mutex, which the writer needs in order to finish. A negative
        // waitMs becomes 0, so the condition is checked without a real wait.
        shared->drained.wait_for (lock, std::chrono::milliseconds (std::max (0, waitMs)),
                                  [this]
                                  {
                                      return shared->queue.empty() && ! shared->writing;
                                  });
    }

    uint64_t Log::linesWritten() const
    {
        return shared->written;
    }

    uint64_t Log::linesLeftOut() const
    {
        return shared->leftOut;
    }

    // Only queues the note; the writer still does the output, so this does not block on it either.
    void Log::reportLeftOut (int64_t nowMs)
    {
        std::lock_guard<std::mutex> lock (shared->mutex);
        shared->queueNoteIfDue (nowMs);
    }

}   // namespace tolvolamp
