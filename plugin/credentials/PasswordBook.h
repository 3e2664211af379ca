#pragma once

#include "credentials/CredentialStore.h"

#include <cstdint>
#include <optional>
#include <utility>

/** What the process knows about the stored Wi-Fi password, as a machine with no thread,
    lock or store in it: what the user and the settings did goes in as events, and out
    come what is known and the next store call to make. PasswordKeeper owns one, makes
    the calls it asks for on its own thread and hands back their results.

    Calls are made one at a time, in the order read, remove, write. */
class PasswordBook
{
public:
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

    /** A store call the owner is to make. */
    struct Call
    {
        enum class Kind
        {
            read,
            remove,
            write
        };

        Kind kind = Kind::read;
        juce::String password;   // what a write stores
    };

    //==============================================================================
    // Events. Each says what PasswordKeeper's functions of the same names promise.

    void requestRead();
    std::uint64_t refresh();
    std::uint64_t adopt (const juce::String& password);
    std::uint64_t offerOld (const juce::String& password);
    void forget();

    /** The next call to make, which is under way from now on; nothing when none is queued
        or one is under way already. */
    std::optional<Call> startNextCall();

    /** The call startNextCall() gave has returned; `found` is what a read found. */
    void callFinished (CredentialStore::Result result, const juce::String& found = {});

    //==============================================================================
    Knowledge knowledge() const;
    Snapshot snapshot() const;
    bool hasRead (std::uint64_t ticket) const { return readsDone >= ticket; }
    bool isSettled (std::uint64_t ticket) const { return settledUpTo >= ticket; }
    Outcome lastOutcome() const { return outcome; }
    bool callUnderWay() const { return underWay.has_value(); }
    bool callWaiting() const { return readQueued || removeQueued || writeQueued.has_value(); }

private:
    struct Write
    {
        juce::String value;
        std::uint64_t ticket = 0;
    };

    // What the store holds, as far as a call has told.
    enum class Seen
    {
        notAsked,
        asked,        // a read was asked for and none has answered
        unreadable,   // the reads so far failed
        holds,        // storeHolds
        empty
    };

    // The password this process holds: typed and sent, or an old copy let in; or none,
    // because a reset forgot it (and its delete may have failed).
    enum class Ours
    {
        nothing,
        held,
        forgotten,
        forgottenStillStored
    };

    void readFinished (CredentialStore::Result, const juce::String& found);
    void removeFinished (CredentialStore::Result);
    void writeFinished (CredentialStore::Result);
    void considerOld();
    void askRead();
    void report (Report);
    bool removalAhead() const { return removeQueued || underWay == Call::Kind::remove; }
    bool writeAhead() const { return writeQueued.has_value() || inFlight.has_value(); }

    Seen seen = Seen::notAsked;
    juce::String storeHolds;
    Ours ours = Ours::nothing;
    juce::String current;
    std::optional<juce::String> failedWrite;   // the last write failed, of this password

    bool readQueued = false, removeQueued = false;
    std::optional<Write> writeQueued, inFlight, oldWaiting;
    std::optional<Call::Kind> underWay;

    std::uint64_t tickets = 0, settledUpTo = 0, changes = 0, readsAsked = 0, readsDone = 0, serving = 0;
    Outcome outcome;
};
