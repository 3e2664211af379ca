#include "credentials/PasswordBook.h"

using CredentialStore::Result;

void PasswordBook::askRead()
{
    readQueued = true;
    ++readsAsked;

    if (seen == Seen::notAsked)
        seen = Seen::asked;
}

void PasswordBook::requestRead()
{
    if (seen != Seen::notAsked || ours != Ours::nothing)
        return;

    askRead();
    ++changes;
}

std::uint64_t PasswordBook::refresh()
{
    // A read waiting to start covers this one.
    if (! readQueued)
    {
        askRead();
        ++changes;
    }

    return readsAsked;
}

std::uint64_t PasswordBook::adopt (const juce::String& password)
{
    if (password.isEmpty())
        return 0;

    const auto ticket = ++tickets;
    ++changes;

    ours = Ours::held;
    current = password;
    oldWaiting.reset();   // what the user typed is newer than any old copy

    if (inFlight && inFlight->value == password && ! removalAhead())
    {
        inFlight->ticket = ticket;   // the write under way covers it
        writeQueued.reset();
    }
    else
    {
        // Written even when the store held it at the last call: another process may have
        // changed the item since. Also the retry of a failed write.
        writeQueued = Write { password, ticket };
    }

    return ticket;
}

std::uint64_t PasswordBook::offerOld (const juce::String& password)
{
    if (password.isEmpty())
        return 0;

    const auto ticket = ++tickets;
    oldWaiting = Write { password, ticket };

    // Nothing known about the store yet: ask it first. A read that failed is not repeated;
    // the old copy then waits for the next process.
    if (seen == Seen::notAsked && ours != Ours::held)
        askRead();

    considerOld();
    ++changes;
    return ticket;
}

void PasswordBook::forget()
{
    ours = Ours::forgotten;
    current = {};
    writeQueued.reset();
    oldWaiting.reset();
    failedWrite.reset();
    settledUpTo = tickets;
    removeQueued = true;
    ++changes;
}

std::optional<PasswordBook::Call> PasswordBook::startNextCall()
{
    if (underWay)
        return std::nullopt;

    if (readQueued)
    {
        readQueued = false;
        serving = readsAsked;
        underWay = Call::Kind::read;
        return Call { Call::Kind::read, {} };
    }

    if (removeQueued)
    {
        removeQueued = false;
        underWay = Call::Kind::remove;
        return Call { Call::Kind::remove, {} };
    }

    if (writeQueued)
    {
        inFlight = std::exchange (writeQueued, std::nullopt);
        underWay = Call::Kind::write;
        return Call { Call::Kind::write, inFlight->value };
    }

    return std::nullopt;
}

void PasswordBook::callFinished (Result result, const juce::String& found)
{
    if (! underWay)
        return;

    const auto kind = *std::exchange (underWay, std::nullopt);

    if (kind == Call::Kind::read)
        readFinished (result, found);
    else if (kind == Call::Kind::remove)
        removeFinished (result);
    else
        writeFinished (result);

    ++changes;
}

void PasswordBook::readFinished (Result result, const juce::String& found)
{
    readsDone = serving;

    // What this process holds was in the store; if the store now says otherwise, another
    // host changed it (a reset, a new password) and the store's answer wins. A write of
    // ours still pending or failed keeps ours: the user asked for it.
    const bool oursSettled = ours == Ours::held && ! writeAhead() && failedWrite != current;

    if (oursSettled && result != Result::unavailable && ! (result == Result::ok && found == current))
    {
        ours = Ours::nothing;
        current = {};
    }

    // An item holding nothing holds no password: sending "" would report details sent and
    // take the lamp off the network.
    if (result == Result::ok && found.isNotEmpty())
    {
        seen = Seen::holds;
        storeHolds = found;
        settledUpTo = tickets;
    }
    else if (result == Result::notFound || result == Result::ok)
    {
        seen = Seen::empty;
        storeHolds = {};
    }
    else if (seen != Seen::holds && seen != Seen::empty)
    {
        seen = Seen::unreadable;   // unknown: a locked item is not "none"
    }

    if (writeQueued && seen == Seen::holds && writeQueued->value == storeHolds)
        writeQueued.reset();

    considerOld();
}

void PasswordBook::removeFinished (Result result)
{
    if (result == Result::unavailable)
    {
        // The item may still be there, as it was: say so, never "none".
        if (ours == Ours::forgotten)
            ours = Ours::forgottenStillStored;

        report (Report::removeFailed);
    }
    else
    {
        if (ours == Ours::forgottenStillStored)
            ours = Ours::forgotten;

        seen = Seen::empty;
        storeHolds = {};
        report (Report::removed);
    }

    considerOld();
}

void PasswordBook::writeFinished (Result result)
{
    const auto value = inFlight->value;
    inFlight.reset();

    if (result == Result::ok)
    {
        seen = Seen::holds;
        storeHolds = value;
        failedWrite.reset();
        settledUpTo = tickets;   // every older copy may go now
        oldWaiting.reset();
    }
    else
    {
        // What the store held before is unchanged as far as is known; this password stays
        // in memory until the user sends it again.
        failedWrite = value;

        if (ours == Ours::held && current == value)
            report (Report::writeFailed);
    }
}

// An old copy waits for the store's answer: it goes in only when the store holds none and
// nothing newer is held; a stored password wins over it.
void PasswordBook::considerOld()
{
    if (! oldWaiting || removalAhead())
        return;

    if (seen == Seen::holds)
    {
        settledUpTo = tickets;
        oldWaiting.reset();
    }
    else if (ours == Ours::held)
    {
        oldWaiting.reset();   // settled once the newer one is stored
    }
    else if (seen == Seen::empty)
    {
        ours = Ours::held;
        current = oldWaiting->value;
        writeQueued = std::exchange (oldWaiting, std::nullopt);
    }
}

void PasswordBook::report (Report r)
{
    outcome.report = r;
    ++outcome.serial;
}

PasswordBook::Knowledge PasswordBook::knowledge() const
{
    switch (ours)
    {
        case Ours::held:
        {
            const bool confirmed = seen == Seen::holds && storeHolds == current && ! writeAhead() && ! removalAhead();
            return confirmed ? Knowledge::stored : Knowledge::unsaved;
        }
        case Ours::forgotten:
        case Ours::forgottenStillStored:
            if (removalAhead())
                return Knowledge::reading;
            return ours == Ours::forgottenStillStored ? Knowledge::unavailable : Knowledge::none;
        case Ours::nothing:
            break;
    }

    switch (seen)
    {
        case Seen::holds: return Knowledge::stored;
        case Seen::empty: return Knowledge::none;
        case Seen::unreadable: return Knowledge::unavailable;
        case Seen::asked: return Knowledge::reading;
        case Seen::notAsked: break;
    }

    return Knowledge::notRead;
}

PasswordBook::Snapshot PasswordBook::snapshot() const
{
    Snapshot s;
    s.knowledge = knowledge();
    s.changes = changes;

    if (s.knowledge == Knowledge::stored || s.knowledge == Knowledge::unsaved)
        s.password = ours == Ours::held ? current : storeHolds;

    s.writeFailed = s.knowledge == Knowledge::unsaved && failedWrite == current && ! writeAhead();
    s.removeFailed = s.knowledge == Knowledge::unavailable && ours == Ours::forgottenStillStored;
    return s;
}
