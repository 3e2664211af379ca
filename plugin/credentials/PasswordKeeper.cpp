/*
 * Runs the password store's blocking calls on a worker thread, so that callers only wait for a
 * mutex. Events and queries go to a PasswordBook under that mutex; after an event that may queue a
 * call, a thread is started if none runs. The thread takes calls from the book one by one, makes
 * them unlocked and hands back each result, then ends when nothing is queued. Destruction joins an
 * ended thread and detaches a busy one.
 */
#include "credentials/PasswordKeeper.h"

#include "common/ProcessWide.h"
#include "common/ThreadSafety.h"
#include "platform/LibraryPin.h"

#include <condition_variable>
#include <thread>

// Shared by the keeper and its thread: a thread left behind a prompt by finishWork() keeps
// it alive until its queue is done.
struct PasswordKeeper::Desk
{
    explicit Desk (CredentialStore::Backend& s) : store (s) {}

    // Starts the thread when a call waits and none runs.
    void startWorkIfNeeded (const std::shared_ptr<Desk>& self) TOLVO_REQUIRES (mutex)
    {
        // A running thread asks the book again after each call, so it picks up what was queued
        // meanwhile: a password adopted during a read is written once that read returns.
        if (running || ! book.callWaiting())
            return;

        if (worker.joinable())
            worker.join();   // its loop has ended; only the return is left

        // Set here, not by the thread, so that a second event arriving before the thread gets
        // going starts no other.
        running = true;
        worker = std::thread ([self]
                              {
                                  self->work();
                              });
    }

    // One store call at a time, the mutex let go for the call only: it may wait on a prompt
    // for as long as the user takes.
    void work() TOLVO_EXCLUDES (mutex)
    {
        const GuardMutex::Held held (mutex);

        while (const auto call = book.startNextCall())
        {
            mutex.unlock();

            juce::String found;
            const auto result = make (*call, found);
            mutex.lock();
            book.callFinished (result, found);
        }

        // Cleared under the same hold of the mutex in which the book had no call left: a later
        // event finds it false and starts a new thread, so no call is stranded.
        running = false;
        idle.notify_all();
    }

    CredentialStore::Result make (const PasswordBook::Call& call, juce::String& found) TOLVO_EXCLUDES (mutex)
    {
        switch (call.kind)
        {
            case PasswordBook::Call::Kind::read: return store.read (found);
            case PasswordBook::Call::Kind::remove: return store.remove();
            case PasswordBook::Call::Kind::write: return store.store (call.password);
        }

        return CredentialStore::Result::unavailable;
    }

    // Has to outlive the desk, which a detached thread can keep alive after the keeper is gone.
    CredentialStore::Backend& store;

    // Taken after configLock (the window sends under it), never before it.
    GuardMutex mutex TOLVO_ACQUIRED_AFTER (configLock);
    std::condition_variable_any idle;
    PasswordBook book TOLVO_GUARDED_BY (mutex);
    std::thread worker TOLVO_GUARDED_BY (mutex);
    bool running TOLVO_GUARDED_BY (mutex) = false;
};

PasswordKeeper::PasswordKeeper (CredentialStore::Backend& store) : desk (std::make_shared<Desk> (store)) {}

PasswordKeeper::~PasswordKeeper()
{
    finishWork();
}

PasswordKeeper::Snapshot PasswordKeeper::current()
{
    auto& k = *desk;
    const GuardMutex::Held held (k.mutex);
    return k.book.snapshot();
}

void PasswordKeeper::requestRead()
{
    const GuardMutex::Held held (desk->mutex);
    desk->book.requestRead();
    desk->startWorkIfNeeded (desk);
}

std::uint64_t PasswordKeeper::refresh()
{
    const GuardMutex::Held held (desk->mutex);
    const auto ticket = desk->book.refresh();
    desk->startWorkIfNeeded (desk);
    return ticket;
}

// Also true once a read has failed: the ticket counts answers, not successes.
bool PasswordKeeper::hasRead (std::uint64_t ticket)
{
    const GuardMutex::Held held (desk->mutex);
    return desk->book.hasRead (ticket);
}

std::uint64_t PasswordKeeper::adopt (const juce::String& password)
{
    const GuardMutex::Held held (desk->mutex);
    const auto ticket = desk->book.adopt (password);
    desk->startWorkIfNeeded (desk);
    return ticket;
}

std::uint64_t PasswordKeeper::offerOld (const juce::String& password)
{
    const GuardMutex::Held held (desk->mutex);
    const auto ticket = desk->book.offerOld (password);
    desk->startWorkIfNeeded (desk);
    return ticket;
}

// Ticket 0, given for an empty password, counts as settled from the start. With tickets 1 and 2
// handed out, one successful write settles both.
bool PasswordKeeper::isSettled (std::uint64_t ticket)
{
    const GuardMutex::Held held (desk->mutex);
    return desk->book.isSettled (ticket);
}

void PasswordKeeper::forget()
{
    const GuardMutex::Held held (desk->mutex);
    desk->book.forget();
    desk->startWorkIfNeeded (desk);
}

PasswordKeeper::Outcome PasswordKeeper::lastOutcome()
{
    const GuardMutex::Held held (desk->mutex);
    return desk->book.lastOutcome();
}

bool PasswordKeeper::callInProgress()
{
    const GuardMutex::Held held (desk->mutex);
    return desk->book.callUnderWay();
}

void PasswordKeeper::finishWork()
{
    std::thread finished;

    {
        const GuardMutex::Held held (desk->mutex);

        if (! desk->worker.joinable())
            return;

        if (desk->running)
        {
            // The detached thread goes on running this library's code, so the pin comes first.
            LibraryPin::pinForProcess();
            desk->worker.detach();
            return;
        }

        finished = std::move (desk->worker);
    }

    finished.join();
}

void PasswordKeeper::waitUntilIdle()
{
    std::thread finished;

    {
        const GuardMutex::Held held (desk->mutex);

        while (desk->running)
            desk->idle.wait (desk->mutex);

        // Leaves the desk's worker unjoinable, so no later call joins it again.
        finished = std::move (desk->worker);
    }

    if (finished.joinable())
        finished.join();
}
