#pragma once

#include "credentials/CredentialStore.h"

#include <cstdint>

/** What the process knows about the stored Wi-Fi password, and the only caller of the
    credential store.

    A store call can wait for as long as a prompt stands unanswered ("choose a password
    for the new keyring", a Keychain access dialog), so none runs on a path the host
    waits for: every call runs on the keeper's own thread, one at a time, and the
    functions below only look at or change what the process knows, under a lock that is
    never held during a store call. The store is read at most once per process, when the
    password is first needed (or an old copy asks whether the store is empty), and
    written when the user sends a password. What the keeper and
    its thread touch lives as long as the process. Nothing here logs or shows a
    password. */
namespace PasswordKeeper
{
    enum class Knowledge
    {
        notRead,      // nothing known yet, no read asked for
        reading,      // a call under way will tell (the read, or a reset's delete)
        stored,       // the store holds this password: a call has confirmed it
        unsaved,      // a password is held in memory only: its write is pending or failed
        none,         // the store has confirmed that it holds no password
        unavailable   // unknown: the store could not be read, or a reset could not delete it
    };

    struct Snapshot
    {
        Knowledge knowledge = Knowledge::notRead;
        juce::String password;       // only when stored or unsaved
        bool writeFailed = false;    // unsaved: the last write of this password failed
        bool removeFailed = false;   // unavailable: a reset could not delete the stored item
        std::uint64_t changes = 0;   // counts every change of what is known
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

    /** Takes a password the user typed and sent as the current one, and writes it to the
        store in the background (unless a write of it is under way), also when the store
        held it at the last call: another process may have changed the item since. A write
        that failed before is tried again: the user asked for it. An empty password is
        ignored: nothing creates an item for a password nobody entered. Returns a ticket
        for isSettled(). */
    std::uint64_t adopt (const juce::String& password);

    /** A password an earlier version left behind (a "pass" entry, a "wifiPass"
        attribute). Older than anything the store or the user holds: it becomes the
        current password, and is written, only once the store has confirmed that it
        holds none and nothing was typed in this process; otherwise it is dropped. The
        store is read first when its answer is not known yet. Returns a ticket for
        isSettled(); an empty password gives a ticket that is settled already. */
    std::uint64_t offerOld (const juce::String& password);

    /** True once the copy behind this ticket may go: the store holds it, or holds a
        password that wins over it (or the user asked to forget it). */
    bool isSettled (std::uint64_t ticket);

    /** Factory reset: forgets the password and deletes the item in the background, also
        a locked one (the store is asked to unlock it first). */
    void forget();

    /** What a finished store call had to say to the user, once per call. */
    enum class Report
    {
        nothing,
        writeFailed,    // a password sent to the lamp is kept in memory only
        removeFailed,   // a reset could not delete the stored password: it is still there
        removed         // a reset's delete went through (or there was nothing to delete)
    };

    struct Outcome
    {
        Report report = Report::nothing;
        std::uint64_t serial = 0;   // grows with every report
    };

    /** The newest report and its serial: a caller shows it when the serial is new to it. */
    Outcome lastOutcome();

    /** True while a store call is in progress on the keeper's thread. */
    bool callInProgress();

    /** The last processor instance calls it on its way out. Never waits for the store: a
        thread with a call in progress (behind a prompt, say) is left to finish its queue
        on its own, and the module is pinned in memory first so that the host unloading
        it cannot pull the code from under that thread. An idle thread is joined. */
    void finishWork();

    //==============================================================================
    /** For tests only: waits until the queue is empty and no call is in progress. */
    void waitUntilIdleForTests();

    /** For tests only: waits until idle, then forgets everything the process knows, as
        if it had just started. */
    void resetForTests();

    /** For tests only: resetForTests(), then talks to this backend from now on (nullptr:
        the platform's store). */
    void useBackendForTests (CredentialStore::Backend* backend);
}
