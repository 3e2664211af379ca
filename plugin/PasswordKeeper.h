#pragma once

#include "CredentialStore.h"

#include <cstdint>

/** What the process knows about the stored Wi-Fi password, and the only caller of the
    credential store.

    A store call can wait for as long as a prompt stands unanswered ("choose a password
    for the new keyring", a Keychain access dialog), so none runs on a path the host
    waits for: every call runs on the keeper's own thread, one at a time, and the
    functions below only look at or change what the process knows, under a lock that is
    never held during a store call. The store is read at most once per process, when the
    password is first needed, and written only when the password really changed; a
    failure is remembered, so nothing is retried until the password changes again.
    Nothing here logs or shows a password. */
namespace PasswordKeeper
{
    enum class Knowledge
    {
        notRead,      // nothing known yet, no read asked for
        reading,      // the one read of the process is under way (maybe behind a prompt)
        known,        // a password is known: read from the store, typed, or from an old file
        none,         // nothing is stored, or the user asked to forget it
        unavailable   // the read failed: the store is locked, missing or refused
    };

    struct Snapshot
    {
        Knowledge knowledge = Knowledge::notRead;
        juce::String password;      // only when knowledge is known; never empty then
        std::uint64_t changes = 0;  // counts every change of what is known
    };

    /** What is known now. Never blocks on the store. */
    Snapshot current();

    /** Starts the one read of the process, unless a password is already known, the user
        asked to forget it, or a read was started before (whatever it found). */
    void requestRead();

    /** Takes a password the user sent or an earlier version left behind (a "pass" entry,
        a "wifiPass" attribute) as the current one, and writes it to the store in the
        background unless the store is known to hold it already or the last attempt to
        write exactly this password failed. An empty password is ignored: nothing creates
        an item for a password nobody entered. Returns a ticket for isSettled(). */
    std::uint64_t adopt (const juce::String& password);

    /** True once the store holds the password adopted with this ticket or one adopted
        after it (or the user asked to forget it): only then may an older copy go. */
    bool isSettled (std::uint64_t ticket);

    /** Factory reset: forgets the password and deletes the item in the background. */
    void forget();

    /** True while a store call is in progress on the keeper's thread. */
    bool callInProgress();

    /** Lets the keeper's thread finish its queue for up to waitMs, then cancels the call
        in progress, drops the rest and waits a little more. What is known stays for the
        rest of the process. The last processor instance calls it on its way out, so
        that no thread of the plug-in runs when the host unloads it. */
    void finishWork (int waitMs = 500);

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
