#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

/** Clang's thread-safety attributes, and thin annotated wrappers around the locks. A field
    marked TOLVO_GUARDED_BY (lock) can only be touched while that lock is held, and a lock
    marked TOLVO_ACQUIRED_AFTER (other) is never taken before `other` on one thread: clang
    with -Wthread-safety (-beta for the order) refuses the build otherwise. Other compilers
    see nothing. */
#if defined(__clang__)
 #define TOLVO_THREAD_ATTRIBUTE(x) __attribute__ ((x))
#else
 #define TOLVO_THREAD_ATTRIBUTE(x)
#endif

#define TOLVO_CAPABILITY(name) TOLVO_THREAD_ATTRIBUTE (capability (name))
#define TOLVO_SCOPED_CAPABILITY TOLVO_THREAD_ATTRIBUTE (scoped_lockable)
#define TOLVO_GUARDED_BY(lock) TOLVO_THREAD_ATTRIBUTE (guarded_by (lock))
#define TOLVO_REQUIRES(...) TOLVO_THREAD_ATTRIBUTE (requires_capability (__VA_ARGS__))
#define TOLVO_ACQUIRE(...) TOLVO_THREAD_ATTRIBUTE (acquire_capability (__VA_ARGS__))
#define TOLVO_RELEASE(...) TOLVO_THREAD_ATTRIBUTE (release_capability (__VA_ARGS__))
#define TOLVO_TRY_ACQUIRE(...) TOLVO_THREAD_ATTRIBUTE (try_acquire_capability (__VA_ARGS__))
#define TOLVO_EXCLUDES(...) TOLVO_THREAD_ATTRIBUTE (locks_excluded (__VA_ARGS__))
#define TOLVO_ACQUIRED_AFTER(...) TOLVO_THREAD_ATTRIBUTE (acquired_after (__VA_ARGS__))
#define TOLVO_ASSERT_CAPABILITY(x) TOLVO_THREAD_ATTRIBUTE (assert_capability (x))

/** A re-entrant lock (juce::CriticalSection) that clang's analysis can follow. */
class TOLVO_CAPABILITY ("mutex") GuardLock
{
public:
    void enter() const noexcept TOLVO_ACQUIRE() { lock.enter(); }
    bool tryEnter() const noexcept TOLVO_TRY_ACQUIRE (true) { return lock.tryEnter(); }
    void exit() const noexcept TOLVO_RELEASE() { lock.exit(); }

    /** Holds the lock for its scope. */
    class TOLVO_SCOPED_CAPABILITY Held
    {
    public:
        explicit Held (const GuardLock& l) noexcept TOLVO_ACQUIRE (l) : lock (l) { lock.enter(); }
        ~Held() noexcept TOLVO_RELEASE() { lock.exit(); }

    private:
        const GuardLock& lock;
        JUCE_DECLARE_NON_COPYABLE (Held)
    };

    /** Takes over a lock that a successful tryEnter() acquired, and lets go of it at the
        end of its scope: `if (! lock.tryEnter()) return; const GuardLock::Adopted held (lock);` */
    class TOLVO_SCOPED_CAPABILITY Adopted
    {
    public:
        explicit Adopted (const GuardLock& l) noexcept TOLVO_REQUIRES (l) : lock (l) {}
        ~Adopted() noexcept TOLVO_RELEASE() { lock.exit(); }

    private:
        const GuardLock& lock;
        JUCE_DECLARE_NON_COPYABLE (Adopted)
    };

private:
    juce::CriticalSection lock;
};

/** A plain (not re-entrant) mutex that clang's analysis can follow, and that a
    std::condition_variable_any can wait on. */
class TOLVO_CAPABILITY ("mutex") GuardMutex
{
public:
    void lock() TOLVO_ACQUIRE() { mutex.lock(); }
    void unlock() TOLVO_RELEASE() { mutex.unlock(); }

    /** Holds the mutex for its scope. */
    class TOLVO_SCOPED_CAPABILITY Held
    {
    public:
        explicit Held (GuardMutex& m) TOLVO_ACQUIRE (m) : held (m) { held.lock(); }
        ~Held() TOLVO_RELEASE() { held.unlock(); }

    private:
        GuardMutex& held;
        JUCE_DECLARE_NON_COPYABLE (Held)
    };

private:
    std::mutex mutex;
};

/** The message thread as a capability. What only the message thread may touch (the window's
    controls and what it remembers between repaints) is TOLVO_GUARDED_BY (messageThread), and
    the functions that touch it are TOLVO_REQUIRES (messageThread): the framework calls them
    there (paint, the timer, resized). A handler the framework calls back (a control's onClick)
    says where it runs with messageThread.isHere(), which the analysis takes as the capability
    held and a debug build checks. */
class TOLVO_CAPABILITY ("role") MessageThreadRole
{
public:
    void isHere() const noexcept TOLVO_ASSERT_CAPABILITY (this);
};

extern const MessageThreadRole messageThread;
