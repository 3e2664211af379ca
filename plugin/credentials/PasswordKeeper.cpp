#include "credentials/PasswordKeeper.h"

#include "common/ProcessWide.h"
#include "common/ThreadSafety.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

#if ! JUCE_WINDOWS
 #include <dlfcn.h>
#endif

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

        // Keeps the module that holds this code mapped for the rest of the process: a thread
        // still inside a store call when the host unloads the plug-in returns into it.
        void pinThisModule()
        {
#if ! JUCE_WINDOWS
            static bool pinned = false;

            if (pinned)
                return;

            Dl_info info {};

            if (dladdr (reinterpret_cast<void*> (&pinThisModule), &info) != 0 && info.dli_fname != nullptr)
                pinned = dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
#endif
        }

        // Everything below is guarded by mutex, which is never held during a store call. The
        // keeper is never destroyed (see keeper()), so its thread can always come back to it.
        struct Keeper
        {
            enum class View
            {
                unknown,
                holds,
                empty
            };

            CredentialStore::Backend& store() TOLVO_REQUIRES (mutex) { return backend != nullptr ? *backend : CredentialStore::platform(); }

            void startWorker() TOLVO_REQUIRES (mutex)
            {
                if (running)
                    return;

                if (worker.joinable())
                    worker.join();   // its loop has ended; only the return is left

                running = true;
                worker = std::thread ([this]
                                      {
                                          work();
                                      });
            }

            void report (Report r) TOLVO_REQUIRES (mutex)
            {
                outcome.report = r;
                ++outcome.serial;
            }

            // An old copy waits for the store's answer: it goes in only when the store holds
            // none and nothing newer is held; a stored password wins over it.
            void considerOld() TOLVO_REQUIRES (mutex)
            {
                if (! oldWaiting || removeQueued || removing)
                    return;

                if (view == View::holds)
                {
                    settledUpTo = tickets;
                    oldWaiting.reset();
                }
                else if (haveCurrent)
                {
                    oldWaiting.reset();   // settled once the newer one is stored
                }
                else if (view == View::empty)
                {
                    haveCurrent = true;
                    currentValue = oldWaiting->value;
                    forgotten = false;
                    writeQueued = *oldWaiting;
                    oldWaiting.reset();
                }
            }

            // The worker's loop: one store call at a time, in the order read, remove, write,
            // until nothing is queued.
            void work() TOLVO_EXCLUDES (mutex)
            {
                const GuardMutex::Held held (mutex);

                for (;;)
                {
                    auto& backendNow = store();

                    if (readQueued)
                        readOnce (backendNow);
                    else if (removeQueued)
                        removeOnce (backendNow);
                    else if (writeQueued)
                        writeOnce (backendNow);
                    else
                        break;

                    ++changes;
                }

                running = false;
                idle.notify_all();
            }

            // Each of these lets go of the mutex for the store call only: the call may wait
            // on a prompt for as long as the user takes.
            void readOnce (CredentialStore::Backend& backendNow) TOLVO_REQUIRES (mutex)
            {
                readQueued = false;
                inCall = true;
                const auto serving = readsAsked;
                mutex.unlock();

                juce::String value;
                const auto result = backendNow.read (value);

                mutex.lock();
                inCall = false;
                readsDone = serving;

                // What this process holds was in the store; if the store now says
                // otherwise, another host changed it (a reset, a new password) and
                // the store's answer wins. A write of ours still pending or failed
                // keeps ours: the user asked for it.
                const bool oursSettled = haveCurrent && ! writeQueued && ! inFlight
                    && ! (lastWriteFailed && failedValue == currentValue);

                if (oursSettled && result != Result::unavailable
                    && ! (result == Result::ok && value == currentValue))
                {
                    haveCurrent = false;
                    currentValue = {};
                }

                // An item holding nothing holds no password: sending "" would
                // report details sent and take the lamp off the network.
                if (result == Result::ok && value.isNotEmpty())
                {
                    view = View::holds;
                    storeHolds = value;
                    settledUpTo = tickets;
                }
                else if (result == Result::notFound || result == Result::ok)
                {
                    view = View::empty;
                    storeHolds = {};
                }
                else
                {
                    readFailed = true;   // unknown: a locked item is not "none"
                }

                if (writeQueued && view == View::holds && writeQueued->value == storeHolds)
                    writeQueued.reset();

                considerOld();
            }

            void removeOnce (CredentialStore::Backend& backendNow) TOLVO_REQUIRES (mutex)
            {
                removeQueued = false;
                inCall = removing = true;
                mutex.unlock();

                const auto result = backendNow.remove();

                mutex.lock();
                inCall = removing = false;

                if (result == Result::unavailable)
                {
                    // The item may still be there, as it was: say so, never "none".
                    removeFailed = true;
                    report (Report::removeFailed);
                }
                else
                {
                    removeFailed = false;
                    view = View::empty;
                    storeHolds = {};
                    report (Report::removed);
                }

                considerOld();
            }

            void writeOnce (CredentialStore::Backend& backendNow) TOLVO_REQUIRES (mutex)
            {
                inFlight = *writeQueued;
                writeQueued.reset();
                inCall = true;
                const auto value = inFlight->value;
                mutex.unlock();

                const auto result = backendNow.store (value);

                mutex.lock();
                inCall = false;

                if (result == Result::ok)
                {
                    view = View::holds;
                    storeHolds = value;
                    lastWriteFailed = false;
                    settledUpTo = tickets;   // every older copy may go now
                    oldWaiting.reset();
                }
                else
                {
                    // What the store held before is unchanged as far as we know; this
                    // password stays in memory until the user sends it again.
                    lastWriteFailed = true;
                    failedValue = value;

                    if (haveCurrent && currentValue == value)
                        report (Report::writeFailed);
                }

                inFlight.reset();
            }

            Knowledge knowledge() const TOLVO_REQUIRES (mutex)
            {
                if (haveCurrent)
                {
                    const bool confirmed = view == View::holds && storeHolds == currentValue
                        && ! writeQueued && ! inFlight && ! removeQueued && ! removing;
                    return confirmed ? Knowledge::stored : Knowledge::unsaved;
                }

                if (forgotten)
                {
                    if (removeQueued || removing)
                        return Knowledge::reading;
                    return removeFailed ? Knowledge::unavailable : Knowledge::none;
                }

                if (view == View::holds)
                    return Knowledge::stored;
                if (view == View::empty)
                    return Knowledge::none;
                if (readFailed)
                    return Knowledge::unavailable;
                if (readStarted)
                    return Knowledge::reading;

                return Knowledge::notRead;
            }

            // Taken after configLock (the window sends under it), never before it.
            GuardMutex mutex TOLVO_ACQUIRED_AFTER (configLock);
            std::condition_variable_any idle;
            std::thread worker TOLVO_GUARDED_BY (mutex);
            CredentialStore::Backend* backend TOLVO_GUARDED_BY (mutex) = nullptr;

            // The password this process holds: typed and sent, or an old copy let in.
            bool haveCurrent TOLVO_GUARDED_BY (mutex) = false;
            juce::String currentValue TOLVO_GUARDED_BY (mutex);
            bool forgotten TOLVO_GUARDED_BY (mutex) = false;

            // What the store holds, as far as a call has told us.
            View view TOLVO_GUARDED_BY (mutex) = View::unknown;
            juce::String storeHolds TOLVO_GUARDED_BY (mutex);
            bool readStarted TOLVO_GUARDED_BY (mutex) = false;
            bool readFailed TOLVO_GUARDED_BY (mutex) = false;
            bool removeFailed TOLVO_GUARDED_BY (mutex) = false;
            bool lastWriteFailed TOLVO_GUARDED_BY (mutex) = false;
            juce::String failedValue TOLVO_GUARDED_BY (mutex);

            bool readQueued TOLVO_GUARDED_BY (mutex) = false;
            bool removeQueued TOLVO_GUARDED_BY (mutex) = false;
            std::optional<Write> writeQueued TOLVO_GUARDED_BY (mutex);
            std::optional<Write> inFlight TOLVO_GUARDED_BY (mutex);
            std::optional<Write> oldWaiting TOLVO_GUARDED_BY (mutex);

            std::uint64_t tickets TOLVO_GUARDED_BY (mutex) = 0;
            std::uint64_t settledUpTo TOLVO_GUARDED_BY (mutex) = 0;
            std::uint64_t changes TOLVO_GUARDED_BY (mutex) = 0;
            std::uint64_t readsAsked TOLVO_GUARDED_BY (mutex) = 0;
            std::uint64_t readsDone TOLVO_GUARDED_BY (mutex) = 0;
            bool running TOLVO_GUARDED_BY (mutex) = false;
            bool inCall TOLVO_GUARDED_BY (mutex) = false;
            bool removing TOLVO_GUARDED_BY (mutex) = false;
            Outcome outcome TOLVO_GUARDED_BY (mutex);
        };

        Keeper& keeper()
        {
            // Never destroyed: a thread inside a store call at exit (a prompt standing) must
            // come back to a live mutex and live strings.
            static Keeper* k = new Keeper();
            return *k;
        }
    }

    Snapshot current()
    {
        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);

        Snapshot s;
        s.knowledge = k.knowledge();
        s.changes = k.changes;

        if (s.knowledge == Knowledge::stored || s.knowledge == Knowledge::unsaved)
            s.password = k.haveCurrent ? k.currentValue : k.storeHolds;

        s.writeFailed = s.knowledge == Knowledge::unsaved && k.lastWriteFailed && k.failedValue == k.currentValue
            && ! k.writeQueued && ! k.inFlight;
        s.removeFailed = s.knowledge == Knowledge::unavailable && k.forgotten && k.removeFailed;
        return s;
    }

    void requestRead()
    {
        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);

        if (k.readStarted || k.haveCurrent || k.forgotten || k.view != Keeper::View::unknown)
            return;

        k.readStarted = true;
        k.readQueued = true;
        ++k.readsAsked;
        ++k.changes;
        k.startWorker();
    }

    std::uint64_t refresh()
    {
        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);

        if (! k.readQueued)
        {
            ++k.readsAsked;
            k.readQueued = true;
            k.readStarted = true;
            ++k.changes;
            k.startWorker();
        }

        return k.readsAsked;
    }

    bool hasRead (std::uint64_t ticket)
    {
        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);
        return k.readsDone >= ticket;
    }

    std::uint64_t adopt (const juce::String& password)
    {
        if (password.isEmpty())
            return 0;

        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);

        const auto ticket = ++k.tickets;
        ++k.changes;

        k.haveCurrent = true;
        k.currentValue = password;
        k.forgotten = false;
        k.oldWaiting.reset();   // what the user typed is newer than any old copy

        const bool removalAhead = k.removeQueued || k.removing;

        if (k.inFlight && k.inFlight->value == password && ! removalAhead)
        {
            k.inFlight->ticket = ticket;   // the write under way covers it
            k.writeQueued.reset();
        }
        else
        {
            // Written even when the store held it at the last call: another process may have
            // changed the item since, and the user asked for this one. Also the retry of a
            // failed write.
            k.writeQueued = Write { password, ticket };
            k.startWorker();
        }

        return ticket;
    }

    std::uint64_t offerOld (const juce::String& password)
    {
        if (password.isEmpty())
            return 0;

        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);

        const auto ticket = ++k.tickets;
        k.oldWaiting = Write { password, ticket };

        // Nothing known about the store yet: ask it first. A read that failed is not repeated;
        // the old copy then waits for the next process.
        if (k.view == Keeper::View::unknown && ! k.readStarted && ! k.haveCurrent)
        {
            k.readStarted = true;
            k.readQueued = true;
            ++k.readsAsked;
        }

        k.considerOld();

        if (k.readQueued || k.writeQueued)
            k.startWorker();

        ++k.changes;
        return ticket;
    }

    bool isSettled (std::uint64_t ticket)
    {
        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);
        return k.settledUpTo >= ticket;
    }

    void forget()
    {
        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);

        k.haveCurrent = false;
        k.currentValue = {};
        k.forgotten = true;
        k.writeQueued.reset();
        k.oldWaiting.reset();
        k.lastWriteFailed = false;
        k.removeFailed = false;
        k.settledUpTo = k.tickets;
        k.removeQueued = true;
        ++k.changes;
        k.startWorker();
    }

    Outcome lastOutcome()
    {
        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);
        return k.outcome;
    }

    bool callInProgress()
    {
        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);
        return k.inCall;
    }

    void finishWork()
    {
        auto& k = keeper();
        std::thread finished;

        {
            const GuardMutex::Held held (k.mutex);

            if (! k.worker.joinable())
                return;

            if (k.running)
            {
                // It finishes its queue on its own, the keeper outlives it, and so does its code.
                pinThisModule();
                k.worker.detach();
                return;
            }

            finished = std::move (k.worker);
        }

        finished.join();
    }

    void waitUntilIdleForTests()
    {
        auto& k = keeper();
        std::thread finished;

        {
            const GuardMutex::Held held (k.mutex);

            while (k.running)
                k.idle.wait (k.mutex);

            finished = std::move (k.worker);
        }

        if (finished.joinable())
            finished.join();
    }

    void useBackendForTests (CredentialStore::Backend* backend)
    {
        resetForTests();

        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);
        k.backend = backend;
    }

    void resetForTests()
    {
        waitUntilIdleForTests();

        auto& k = keeper();
        const GuardMutex::Held held (k.mutex);

        k.haveCurrent = false;
        k.currentValue = {};
        k.forgotten = false;
        k.view = Keeper::View::unknown;
        k.storeHolds = {};
        k.readStarted = k.readFailed = k.removeFailed = false;
        k.lastWriteFailed = false;
        k.failedValue = {};
        k.readQueued = k.removeQueued = false;
        k.writeQueued.reset();
        k.inFlight.reset();
        k.oldWaiting.reset();
        k.settledUpTo = k.tickets;
        k.outcome = {};
        ++k.changes;
    }
}   // namespace PasswordKeeper
