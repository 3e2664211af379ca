/*
 * Holds one password in memory and brings the credential store in line with it on a worker thread
 * that lives only while there is work. Callers change the single Keeper under its mutex and start
 * the worker; it takes a queued read first, then a removal, then a write, lets go of the mutex for
 * the store call and records the answer once it has it back. Tickets number the adopted passwords,
 * and settledUpTo is the highest one that needs no more work. finishWork() cuts this short when
 * time runs out.
 */
#include "PasswordKeeper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace PasswordKeeper
{
namespace
{
    using CredentialStore::Result;

    struct Write
    {
        juce::String value;
        std::uint64_t ticket = 0;
    };

    // Everything below is guarded by mutex, which is never held during a store call.
    struct Keeper
    {
        ~Keeper()
        {
            // At exit the process no longer cares about the answer; a call still waiting
            // for a prompt is left to the operating system.
            std::unique_lock<std::mutex> lock (mutex);
            stopSoon (lock, 0);

            // Destroying a std::thread that is still joinable ends the program, so it is detached
            // or joined first.
            if (worker.joinable())
            {
                if (running)
                    worker.detach();
                else
                    worker.join();
            }
        }

        CredentialStore::Backend& store() { return backend != nullptr ? *backend : CredentialStore::platform(); }

        // Call with mutex held. A running worker needs no wake-up, since it looks at the queue
        // again after each call.
        void startWorker()
        {
            if (running)
                return;

            if (worker.joinable())
                worker.join();   // its loop has ended; only the return is left

            running = true;
            worker = std::thread ([this] { work(); });
        }

        // Cancels what waits, drops what is queued, and waits up to waitMs for the thread.
        void stopSoon (std::unique_lock<std::mutex>& lock, int waitMs)
        {
            if (! running)
                return;

            // A dropped read is answered as unavailable, or knowledge() would go on saying
            // reading.
            if (readQueued)
            {
                readQueued = false;
                readDone = true;
                readResult = Result::unavailable;
            }

            removeQueued = false;

            if (writeQueued)
            {
                lastWriteFailed = true;
                failedValue = writeQueued->value;
                writeQueued.reset();
            }

            store().cancel();
            // The wait lets go of the mutex, which the worker needs to record its result and clear
            // running.
            idle.wait_for (lock, std::chrono::milliseconds (waitMs), [this] { return ! running; });
        }

        void work()
        {
            std::unique_lock<std::mutex> lock (mutex);

            for (;;)
            {
                auto& backendNow = store();

                if (readQueued)
                {
                    readQueued = false;
                    inCall = true;
                    lock.unlock();

                    juce::String value;
                    const auto result = backendNow.read (value);

                    lock.lock();
                    inCall = false;
                    readDone = true;
                    readResult = result;

                    if (result != Result::unavailable)
                    {
                        storeKnown = true;
                        storeHolds = result == Result::ok ? value : juce::String();
                    }

                    // A password typed or adopted meanwhile is newer than what was stored.
                    if (result == Result::ok && value.isNotEmpty() && ! haveCurrent && ! forgotten)
                    {
                        haveCurrent = true;
                        currentValue = value;
                    }

                    if (writeQueued && storeKnown && writeQueued->value == storeHolds)
                    {
                        settledUpTo = std::max (settledUpTo, writeQueued->ticket);
                        writeQueued.reset();
                    }
                }
                else if (removeQueued)
                {
                    // Taken before a waiting write, which would otherwise be deleted again when it
                    // came after forget().
                    removeQueued = false;
                    inCall = true;
                    lock.unlock();

                    const auto result = backendNow.remove();

                    lock.lock();
                    inCall = false;
                    storeKnown = result != Result::unavailable;   // else the item may still be there
                    storeHolds = {};
                }
                else if (writeQueued)
                {
                    // Kept where adopt() can see it during the call, so that adopting the same
                    // password again can raise its ticket.
                    inFlight = *writeQueued;
                    writeQueued.reset();
                    inCall = true;
                    const auto value = inFlight->value;
                    lock.unlock();

                    const auto result = backendNow.store (value);

                    lock.lock();
                    inCall = false;

                    if (result == Result::ok)
                    {
                        storeKnown = true;
                        storeHolds = value;
                        lastWriteFailed = false;
                        // The ticket is read after the call because adopt() may have raised it,
                        // and max keeps settledUpTo from falling back when forget() has moved it
                        // on meanwhile.
                        settledUpTo = std::max (settledUpTo, inFlight->ticket);
                    }
                    else
                    {
                        // Remembered: this password is not tried again in this process.
                        storeKnown = false;
                        lastWriteFailed = true;
                        failedValue = value;
                    }

                    inFlight.reset();
                }
                else
                {
                    // Cleared under the same lock that found the queue empty, so a request either
                    // is seen by this loop or starts a new worker.
                    running = false;
                    idle.notify_all();
                    return;
                }

                ++changes;
            }
        }

        // The order decides: a password in hand outranks whatever the read found, and a forget()
        // outranks a read that finishes later. A read that succeeds with an empty value ends as
        // none.
        Knowledge knowledge() const
        {
            if (haveCurrent)    return Knowledge::known;
            if (forgotten)      return Knowledge::none;
            if (! readStarted)  return Knowledge::notRead;
            if (! readDone)     return Knowledge::reading;

            return readResult == Result::unavailable ? Knowledge::unavailable : Knowledge::none;
        }

        std::mutex mutex;
        std::condition_variable idle;
        std::thread worker;
        CredentialStore::Backend* backend = nullptr;

        // What the process holds as the user's password.
        bool haveCurrent = false;
        juce::String currentValue;
        // Never true together with haveCurrent.
        bool forgotten = false;

        bool readStarted = false, readDone = false;
        Result readResult = Result::unavailable;

        // What the store holds, as far as a call has told us ("" for no item).
        bool storeKnown = false;
        juce::String storeHolds;
        bool lastWriteFailed = false;
        juce::String failedValue;

        bool readQueued = false, removeQueued = false;
        std::optional<Write> writeQueued, inFlight;

        std::uint64_t tickets = 0, settledUpTo = 0, changes = 0;
        bool running = false, inCall = false;
    };

    Keeper& keeper()
    {
        static Keeper k;
        return k;
    }
}

Snapshot current()
{
    auto& k = keeper();
    const std::lock_guard<std::mutex> lock (k.mutex);

    Snapshot s;
    s.knowledge = k.knowledge();
    s.changes = k.changes;

    if (s.knowledge == Knowledge::known)
        s.password = k.currentValue;

    return s;
}

void requestRead()
{
    auto& k = keeper();
    const std::lock_guard<std::mutex> lock (k.mutex);

    if (k.readStarted || k.haveCurrent || k.forgotten)
        return;

    k.readStarted = true;
    k.readQueued = true;
    ++k.changes;
    k.startWorker();
}

std::uint64_t adopt (const juce::String& password)
{
    // Ticket 0 counts as settled at once, as settledUpTo starts at 0.
    if (password.isEmpty())
        return 0;

    auto& k = keeper();
    const std::lock_guard<std::mutex> lock (k.mutex);

    const auto ticket = ++k.tickets;

    if (! k.haveCurrent || k.currentValue != password || k.forgotten)
        ++k.changes;

    k.haveCurrent = true;
    k.currentValue = password;
    k.forgotten = false;

    // With A in flight as ticket 1 and B waiting as ticket 2, adopting A again gives the write
    // ticket 3 and drops B, so success settles all three. A queued removal rules this out, since
    // it would delete what the write stored.
    if (k.inFlight && k.inFlight->value == password && ! k.removeQueued)
    {
        k.inFlight->ticket = ticket;   // the write under way covers it
        k.writeQueued.reset();
    }
    else if (! k.inCall && ! k.removeQueued && k.storeKnown && k.storeHolds == password)
    {
        // storeHolds is relied on only between calls, because a call under way may be changing the
        // item.
        k.settledUpTo = ticket;
        k.writeQueued.reset();
    }
    else if (! k.removeQueued && k.lastWriteFailed && k.failedValue == password)
    {
        k.writeQueued.reset();         // failed before: no retry until it changes
    }
    else
    {
        k.writeQueued = Write { password, ticket };
        k.startWorker();
    }

    return ticket;
}

bool isSettled (std::uint64_t ticket)
{
    auto& k = keeper();
    const std::lock_guard<std::mutex> lock (k.mutex);
    return k.settledUpTo >= ticket;
}

void forget()
{
    auto& k = keeper();
    const std::lock_guard<std::mutex> lock (k.mutex);

    k.haveCurrent = false;
    k.currentValue = {};
    k.forgotten = true;
    k.writeQueued.reset();
    k.lastWriteFailed = false;
    // Every ticket given out so far is settled, since the copies they guard may now go too.
    k.settledUpTo = k.tickets;
    // A write under way is not stopped; the removal runs after it and deletes what it stored.
    k.removeQueued = true;
    ++k.changes;
    k.startWorker();
}

bool callInProgress()
{
    auto& k = keeper();
    const std::lock_guard<std::mutex> lock (k.mutex);
    return k.inCall;
}

void finishWork (int waitMs)
{
    auto& k = keeper();
    std::unique_lock<std::mutex> lock (k.mutex);

    // The wait ends at once when the worker is idle. With the default 500 ms the two waits
    // together take up to about 1500 ms.
    if (! k.idle.wait_for (lock, std::chrono::milliseconds (waitMs), [&k] { return ! k.running; }))
        k.stopSoon (lock, 1000);

    if (k.running)
    {
        // Still waiting for a store that cannot be interrupted; it ends on its own.
        k.worker.detach();
        return;
    }

    // Taken out under the lock and joined after releasing it, so other callers are not held up and
    // a second caller finds nothing to join.
    auto finished = std::move (k.worker);
    lock.unlock();

    if (finished.joinable())
        finished.join();
}

void waitUntilIdleForTests()
{
    auto& k = keeper();
    std::unique_lock<std::mutex> lock (k.mutex);
    k.idle.wait (lock, [&k] { return ! k.running; });

    auto finished = std::move (k.worker);
    lock.unlock();

    if (finished.joinable())
        finished.join();
}

void useBackendForTests (CredentialStore::Backend* backend)
{
    // Waits for the worker to end, so no call is using the old backend when the pointer changes.
    resetForTests();

    auto& k = keeper();
    const std::lock_guard<std::mutex> lock (k.mutex);
    k.backend = backend;
}

void resetForTests()
{
    waitUntilIdleForTests();

    auto& k = keeper();
    const std::lock_guard<std::mutex> lock (k.mutex);

    k.haveCurrent = false;
    k.currentValue = {};
    k.forgotten = false;
    k.readStarted = k.readDone = false;
    k.readResult = Result::unavailable;
    k.storeKnown = false;
    k.storeHolds = {};
    k.lastWriteFailed = false;
    k.failedValue = {};
    k.readQueued = k.removeQueued = false;
    k.writeQueued.reset();
    k.inFlight.reset();
    // Tickets from before the reset count as settled, and new ones go on from there: after ticket
    // 7 the next is 8, still unsettled.
    k.settledUpTo = k.tickets;
    ++k.changes;
}
} // namespace PasswordKeeper
