#pragma once

#include "credentials/PasswordBook.h"

#include <cstdint>
#include <memory>

/** The credentials folder keeps the studio's Wi-Fi password: in the platform's credential
    store (CredentialStore, one file per platform), with what the process knows about it
    (PasswordBook, a machine with no thread in it), the one thread that calls the store
    (PasswordKeeper), and the rule for passwords older versions left behind (OldPasswords).
    Nothing here logs or shows a password.

    A store call can wait for as long as a prompt stands unanswered, so none runs on a path
    the host waits for: the keeper makes every call on its own thread, one at a time, and its
    functions only look at or change what is known, under a lock never held during a call.
    The store is read at most once per process, when the password is first needed (or an old
    copy asks whether the store is empty), and written when the user sends a password. */
class PasswordKeeper
{
public:
    using Knowledge = PasswordBook::Knowledge;
    using Snapshot = PasswordBook::Snapshot;
    using Report = PasswordBook::Report;
    using Outcome = PasswordBook::Outcome;

    /** A keeper that calls this store, which outlives it. */
    explicit PasswordKeeper (CredentialStore::Backend& store);

    /** finishWork(). */
    ~PasswordKeeper();

    /** The keeper every instance of the process uses, never destroyed: what it knows lasts as
        long as the process. Each program defines it: the plug-in's on the platform's store
        (ProcessKeeper.cpp), test programs on a store of their own. */
    static PasswordKeeper& ofProcess();

    /** Held by every instance: when the last one goes, the process's keeper finishes its work. */
    struct Users
    {
        ~Users() { ofProcess().finishWork(); }
    };

    /** What is known now. Never blocks on the store. */
    Snapshot current();

    /** Starts the one read of the process, unless the answer is known already or a read
        was started before (whatever it found). */
    void requestRead();

    /** Reads the store again, also when its answer is known, so that what another host did
        meanwhile (a factory reset, a new password) is seen; a read already waiting covers
        it. The password this process holds gives way to the store's answer unless its own
        write is pending or failed. Returns a ticket for hasRead(). */
    std::uint64_t refresh();

    /** True once the read behind this ticket has finished, whatever it found. */
    bool hasRead (std::uint64_t ticket);

    /** Takes a password the user sent as the current one and writes it in the background,
        also when the store held it at the last call (another process may have changed the
        item since); a failed write is tried again. An empty password is ignored: nothing
        creates an item for a password nobody entered. Returns a ticket for isSettled(). */
    std::uint64_t adopt (const juce::String& password);

    /** A password an earlier version left behind (a "pass" entry, a "wifiPass" attribute).
        It becomes the current password, and is written, only once the store has confirmed
        that it holds none and nothing was typed in this process; otherwise it is dropped.
        The store is read first when its answer is not known yet. Returns a ticket for
        isSettled(); an empty password gives a ticket that is settled already. */
    std::uint64_t offerOld (const juce::String& password);

    /** True once the copy behind this ticket may go: the store holds it, or holds a
        password that wins over it (or the user asked to forget it). */
    bool isSettled (std::uint64_t ticket);

    /** Factory reset: forgets the password and deletes the item in the background, also
        a locked one (the store is asked to unlock it first). */
    void forget();

    /** The newest report and its serial: a caller shows it when the serial is new to it. */
    Outcome lastOutcome();

    /** True while a store call is in progress on the keeper's thread. */
    bool callInProgress();

    /** Never waits for the store: a thread with a call in progress (behind a prompt, say) is
        left to finish its queue on its own, with what it touches, and the binary is pinned
        (LibraryPin) so that the host unloading it cannot pull the code from under that
        thread. An idle thread is joined. A later call starts a new thread. */
    void finishWork();

    /** Waits until nothing is queued and no call is in progress (a stand-in store must let
        its calls through). For programs that must see a call's result: tests, fuzzing. */
    void waitUntilIdle();

private:
    struct Desk;
    std::shared_ptr<Desk> desk;

    JUCE_DECLARE_NON_COPYABLE (PasswordKeeper)
};
