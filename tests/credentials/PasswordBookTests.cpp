/*
 * Drives a PasswordBook by hand, playing both the plug-in that asks for things and the credential
 * store that answers, so each interleaving of the two is fixed by the row and not by timing. The
 * first test runs a table of short scripts, each on a fresh book, and compares the log of started
 * calls, the final snapshot and the last report. The second follows the tickets that requests
 * return and checks at which answer each one counts as read or settled. In both, a call is started
 * first and finished later, and events placed between the two steps exercise what happens while it
 * is under way.
 */
#include "credentials/PasswordBook.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The book's decisions without a thread or a store: each row feeds events and the store's
// answers in, then checks the calls it asked for, in order, and what it knows at the end.
namespace
{
    using Knowledge = PasswordBook::Knowledge;
    using Report = PasswordBook::Report;
    using R = CredentialStore::Result;

    // Wraps the book under test and logs what it asks for. A script alternates events on `book`
    // with begin() and end(), or with answer() when nothing happens in between.
    struct Book
    {
        PasswordBook book;
        std::string calls;   // "read write:pw remove", as started

        // Starts the next call (logged, or "idle" when the book asked for none).
        std::optional<PasswordBook::Call> begin()
        {
            // Taking the call puts it under way: until end() is called the book counts it as
            // started but unanswered, which the "reading" rows rely on.
            const auto call = book.startNextCall();

            if (! calls.empty())
                calls += ' ';

            // "idle" is logged as a word of its own, so a row can prove that no further call was
            // wanted. Without a begin() at the end, an extra waiting call would leave no trace in
            // the log.
            if (! call)
                calls += "idle";
            else if (call->kind == PasswordBook::Call::Kind::read)
                calls += "read";
            else if (call->kind == PasswordBook::Call::Kind::remove)
                calls += "remove";
            else
                calls += "write:" + call->password.toStdString();

            return call;
        }

        void end (R result, const juce::String& found = {}) { book.callFinished (result, found); }

        // Drops what begin() returned and answers regardless, so use it only where a call is known
        // to be waiting; rows that expect none call begin() alone.
        void answer (R result, const juce::String& found = {})
        {
            begin();
            end (result, found);
        }

        // Lets every call still asked for go through; a read finds `holds` (none when empty).
        void drain (const juce::String& holds = {})
        {
            // Ends only once the book stops asking, so an answer that made it ask again each time
            // would hang the test.
            while (book.callWaiting())
            {
                // The optional is dereferenced unchecked: this counts on callWaiting() being true
                // only when startNextCall() has a call to give.
                const bool read = begin()->kind == PasswordBook::Call::Kind::read;
                // Writes and deletes succeed with no text. Only a read can answer notFound, and
                // only when `holds` is empty.
                end (read && holds.isEmpty() ? R::notFound : R::ok, read ? holds : juce::String());
            }
        }
    };

    struct Case
    {
        const char* name;
        std::function<void (Book&)> run;
        const char* calls;
        Knowledge knowledge;
        const char* password;
        // The defaults let quiet rows stop after the password. Initialisation is by position, so a
        // row that expects a report must spell out both flags before it.
        bool writeFailed = false, removeFailed = false;
        Report report = Report::nothing;
    };
}

TEST (PasswordBook, EventsAndAnswersDecideTheCallsAndWhatIsKnown)
{
    const Case cases[] = {
        { "nothing asked: no call", [] (Book&) {}, "", Knowledge::notRead, "" },
        { "a read finds the password", [] (Book& b)
          {
              b.book.requestRead();
              b.answer (R::ok, "pw");
          },
          "read", Knowledge::stored, "pw" },
        { "a read under way says reading", [] (Book& b)
          {
              b.book.requestRead();
              b.begin();
          },
          "read", Knowledge::reading, "" },
        { "the read of the process is asked for once", [] (Book& b)
          {
              // The second request joins the read still waiting, and the third comes after an
              // answer; neither adds a call, hence one "read" and then "idle".
              b.book.requestRead();
              b.book.requestRead();
              b.answer (R::notFound);
              b.book.requestRead();
              b.begin();
          },
          "read idle", Knowledge::none, "" },
        { "a failed read is unknown, not none, and not repeated", [] (Book& b)
          {
              b.book.requestRead();
              b.answer (R::unavailable);
              // Even a failed read uses up the one requestRead() allows; refresh() is what reads
              // again.
              b.book.requestRead();
              b.begin();
          },
          "read idle", Knowledge::unavailable, "" },
        { "an item holding nothing holds no password", [] (Book& b)
          {
              b.book.requestRead();
              b.answer (R::ok, "");
          },
          "read", Knowledge::none, "" },
        { "a typed password is written", [] (Book& b)
          {
              b.book.adopt ("typed");
              b.answer (R::ok);
          },
          "write:typed", Knowledge::stored, "typed" },
        { "a typed password waiting for its write is unsaved", [] (Book& b)
          {
              b.book.adopt ("typed");
          },
          "", Knowledge::unsaved, "typed" },
        { "a failed write keeps the password in memory and says so", [] (Book& b)
          {
              b.book.adopt ("typed");
              b.answer (R::unavailable);
          },
          "write:typed", Knowledge::unsaved, "typed", true, false, Report::writeFailed },
        { "sending it again retries the failed write", [] (Book& b)
          {
              b.book.adopt ("typed");
              b.answer (R::unavailable);
              // The same text is written again because the first write failed. Success clears the
              // writeFailed flag, yet the last report stays writeFailed, as a write that goes
              // through does not replace it.
              b.book.adopt ("typed");
              b.answer (R::ok);
          },
          "write:typed write:typed", Knowledge::stored, "typed", false, false, Report::writeFailed },
        { "an empty password is ignored", [] (Book& b)
          {
              EXPECT_EQ (b.book.adopt (""), 0u);
              b.begin();
          },
          "idle", Knowledge::notRead, "" },
        { "the same password sent while its write is under way is not written twice", [] (Book& b)
          {
              b.book.adopt ("pw");
              b.begin();
              b.book.adopt ("pw");
              b.end (R::ok);
              b.begin();
          },
          "write:pw idle", Knowledge::stored, "pw" },
        { "a read that finds what waits to be written drops the write", [] (Book& b)
          {
              b.book.requestRead();
              b.begin();
              // Adopted while the read is under way, so a write is queued behind it. The read's
              // answer is the same text, which leaves nothing to write.
              b.book.adopt ("pw");
              b.end (R::ok, "pw");
              b.begin();
          },
          "read idle", Knowledge::stored, "pw" },
        { "an old copy goes in once the store says it holds none", [] (Book& b)
          {
              // Offering an old copy asks for the read by itself; no requestRead() is needed.
              b.book.offerOld ("old");
              b.answer (R::notFound);
              b.answer (R::ok);
          },
          "read write:old", Knowledge::stored, "old" },
        { "a stored password wins over an old copy", [] (Book& b)
          {
              b.book.offerOld ("old");
              b.answer (R::ok, "newer");
              b.begin();
          },
          "read idle", Knowledge::stored, "newer" },
        { "a typed password wins over an old copy", [] (Book& b)
          {
              b.book.adopt ("typed");
              // The typed password already decides the matter, so the offer does not even cause a
              // read.
              b.book.offerOld ("old");
              b.drain();
          },
          "write:typed", Knowledge::stored, "typed" },
        { "an old copy is not let in when the read failed", [] (Book& b)
          {
              b.book.offerOld ("old");
              b.answer (R::unavailable);
              b.begin();
          },
          "read idle", Knowledge::unavailable, "" },
        { "an old copy waits for a reset's delete, then goes in", [] (Book& b)
          {
              b.book.forget();
              b.book.offerOld ("old");
              // This answers the read, which goes ahead of the delete although the reset was asked
              // first. The next two answers are for the delete and the write.
              b.answer (R::notFound);
              b.answer (R::ok);
              b.answer (R::ok);
          },
          "read remove write:old", Knowledge::stored, "old", false, false, Report::removed },
        { "what the store held before a reset's delete does not settle an old copy", [] (Book& b)
          {
              b.book.forget();
              b.book.offerOld ("old");
              // The read finds "before", but the delete that follows will take it away, so it must
              // not count as a password that wins over the old copy.
              b.answer (R::ok, "before");
              b.answer (R::ok);
              b.answer (R::ok);
          },
          "read remove write:old", Knowledge::stored, "old", false, false, Report::removed },
        { "a reset deletes the item", [] (Book& b)
          {
              b.book.adopt ("pw");
              b.answer (R::ok);
              b.book.forget();
              b.answer (R::ok);
          },
          "write:pw remove", Knowledge::none, "", false, false, Report::removed },
        { "a reset's delete under way says reading", [] (Book& b)
          {
              b.book.forget();
              b.begin();
          },
          "remove", Knowledge::reading, "" },
        { "a delete that failed leaves the password possibly stored", [] (Book& b)
          {
              b.book.requestRead();
              b.answer (R::ok, "pw");
              b.book.forget();
              // The password is gone from memory even though the store may still hold it, so the
              // row expects an empty password with unavailable, not none.
              b.answer (R::unavailable);
          },
          "read remove", Knowledge::unavailable, "", false, true, Report::removeFailed },
        { "a reset again after a failed delete tries again", [] (Book& b)
          {
              b.book.forget();
              b.answer (R::unavailable);
              b.book.forget();
              // A delete that finds no item has reached its goal and is reported as removed, just
              // like one that answers ok.
              b.answer (R::notFound);
          },
          "remove remove", Knowledge::none, "", false, false, Report::removed },
        { "a reset drops a write still queued", [] (Book& b)
          {
              b.book.adopt ("pw");
              b.book.forget();
              b.drain();
          },
          "remove", Knowledge::none, "", false, false, Report::removed },
        { "a password typed after a reset is written after its delete", [] (Book& b)
          {
              b.book.forget();
              b.book.adopt ("new");
              b.drain();
          },
          "remove write:new", Knowledge::stored, "new", false, false, Report::removed },
        { "a refresh gives way to another host's reset", [] (Book& b)
          {
              b.book.adopt ("pw");
              b.answer (R::ok);
              b.book.refresh();
              b.answer (R::notFound);
          },
          "write:pw read", Knowledge::none, "" },
        { "a refresh gives way to another host's new password", [] (Book& b)
          {
              b.book.adopt ("pw");
              b.answer (R::ok);
              b.book.refresh();
              b.answer (R::ok, "theirs");
          },
          "write:pw read", Knowledge::stored, "theirs" },
        { "a refresh keeps a password whose write failed", [] (Book& b)
          {
              b.book.adopt ("pw");
              b.answer (R::unavailable);
              b.book.refresh();
              // The store's "none" does not override a password held only in memory. Compare the
              // refresh after a successful write, where the same answer clears it.
              b.answer (R::notFound);
          },
          "write:pw read", Knowledge::unsaved, "pw", true, false, Report::writeFailed },
        { "a refresh that fails keeps what is known", [] (Book& b)
          {
              b.book.requestRead();
              b.answer (R::ok, "pw");
              b.book.refresh();
              // Unlike a failed first read, which ends as unavailable, a failed refresh leaves
              // "pw" known as stored.
              b.answer (R::unavailable);
          },
          "read read", Knowledge::stored, "pw" },
        { "a refresh asked while one waits is covered by it", [] (Book& b)
          {
              b.book.refresh();
              b.book.refresh();
              b.drain ("pw");
          },
          "read", Knowledge::stored, "pw" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Book b;
        c.run (b);

        const auto known = b.book.snapshot();
        // Compares the whole log, so a missing, extra or reordered call fails the row.
        EXPECT_EQ (b.calls, c.calls);
        EXPECT_EQ (known.knowledge, c.knowledge);
        EXPECT_EQ (known.password, juce::String (c.password));
        EXPECT_EQ (known.writeFailed, c.writeFailed);
        EXPECT_EQ (known.removeFailed, c.removeFailed);
        EXPECT_EQ (b.book.lastOutcome().report, c.report);
    }
}

// Tickets: a read's says when that read (or a later one) has answered, a copy's when it
// may go: the store holds it, or a password that wins over it.
TEST (PasswordBook, TicketsSettleWhenTheStoreHasAnswered)
{
    {
        SCOPED_TRACE ("reads");
        Book b;
        const auto first = b.book.refresh();
        EXPECT_EQ (b.book.refresh(), first);   // still waiting: the same read
        EXPECT_FALSE (b.book.hasRead (first));
        b.begin();
        // The read under way may have looked at the store before this request, so it cannot answer
        // for it: a later read with a higher ticket is needed.
        const auto second = b.book.refresh();   // asked while the first is under way
        EXPECT_GT (second, first);
        // A failed answer still settles the first ticket; hasRead() says that the read was
        // answered, not that it succeeded.
        b.end (R::unavailable);
        EXPECT_TRUE (b.book.hasRead (first));
        EXPECT_FALSE (b.book.hasRead (second));
        b.answer (R::notFound);
        EXPECT_TRUE (b.book.hasRead (second));
    }

    {
        SCOPED_TRACE ("a typed password");
        Book b;
        const auto ticket = b.book.adopt ("pw");
        b.answer (R::unavailable);
        EXPECT_FALSE (b.book.isSettled (ticket));
        // The new ticket is ignored on purpose: the first one must settle once a later write
        // stores the password.
        b.book.adopt ("pw");
        b.answer (R::ok);
        EXPECT_TRUE (b.book.isSettled (ticket));
    }

    {
        SCOPED_TRACE ("an old copy the store holds a newer one over");
        Book b;
        const auto ticket = b.book.offerOld ("old");
        EXPECT_FALSE (b.book.isSettled (ticket));
        // Settled by the read alone, with no write, since the stored password wins over the old
        // copy.
        b.answer (R::ok, "newer");
        EXPECT_TRUE (b.book.isSettled (ticket));
    }

    {
        SCOPED_TRACE ("an old copy whose write failed");
        Book b;
        const auto ticket = b.book.offerOld ("old");
        b.answer (R::notFound);
        b.answer (R::unavailable);
        // The store holds neither the copy nor another password, so the old copy may not go yet;
        // it lives on in the book as unsaved.
        EXPECT_FALSE (b.book.isSettled (ticket));
        EXPECT_EQ (b.book.snapshot().knowledge, Knowledge::unsaved);
    }

    {
        SCOPED_TRACE ("a reset settles every copy");
        Book b;
        const auto ticket = b.book.offerOld ("old");
        b.book.forget();
        // Holds at once, before any call has been started, let alone answered.
        EXPECT_TRUE (b.book.isSettled (ticket));
        // An empty copy gets ticket 0, the same as adopting an empty password.
        EXPECT_EQ (b.book.offerOld (""), 0u);
    }
}
