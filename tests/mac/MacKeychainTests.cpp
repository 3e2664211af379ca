// The Keychain code (plugin/platform/mac/CredentialStore.cpp) against the fake keychain: what each
// documented answer of Keychain Services makes of store, read and remove.
#include "credentials/CredentialStore.h"
#include "FakeKeychain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    using CredentialStore::Result;
    using FakeKeychain::Call;
    using FakeKeychain::Item;
    using FakeKeychain::Prompt;

    // Carries the same service and account constants as the code under test, in the keychain the
    // run names, so this is the item that store, read and remove should reach.
    Item ours (std::string secret)
    {
        return { FakeKeychain::ownKeychainPath, CredentialStore::serviceName, CredentialStore::accountName, std::move (secret) };
    }

    // The same service under another account: somebody else's item.
    Item anotherAccount (std::string secret)
    {
        return { FakeKeychain::ownKeychainPath, CredentialStore::serviceName, "another-account", std::move (secret) };
    }

    // Differs from ours() in the keychain alone. A query that forgot to name its keychain would
    // match this item, which is how the table tells a stray search from a correct one.
    Item inLoginKeychain (std::string secret)
    {
        return { FakeKeychain::loginKeychain, CredentialStore::serviceName, CredentialStore::accountName, std::move (secret) };
    }

    // The secret is compared too, so an update that reported ok but left the old password is
    // caught.
    bool sameItem (const Item& a, const Item& b)
    {
        return a.keychain == b.keychain && a.service == b.service && a.account == b.account && a.secret == b.secret;
    }

    // Compares the two lists as multisets, so the order in which the fake holds its items does not
    // matter. Both are taken by value because b is used up along the way.
    bool sameItems (std::vector<Item> a, std::vector<Item> b)
    {
        // With equal sizes, finding a partner in b for each item of a is enough; nothing can be
        // left over in b.
        if (a.size() != b.size())
            return false;

        for (const auto& item : a)
        {
            const auto found = std::find_if (b.begin(), b.end(), [&] (const Item& other)
                                             {
                                                 return sameItem (item, other);
                                             });

            if (found == b.end())
                return false;

            // Each item of b may serve as a partner once. For a = {x, x} and b = {x, y} the sizes
            // agree, the first x takes b's only x, and the second x finds nothing, so the answer
            // is false.
            b.erase (found);
        }

        return true;
    }

    // Names and sizes only: a secret never reaches the test output.
    std::string describe (const std::vector<Item>& items)
    {
        std::string text = items.empty() ? "no item" : "";

        for (const auto& item : items)
            text += "[" + item.keychain + " " + item.service + "/" + item.account + ", "
                + std::to_string (item.secret.size()) + " bytes] ";

        return text;
    }

    const char* nameOf (Result result)
    {
        switch (result)
        {
            case Result::ok:
                return "ok";
            case Result::notFound:
                return "notFound";
            case Result::unavailable:
                return "unavailable";
        }

        // Reached only by a value outside the enumerators. The switch has no default, so a
        // compiler that checks enum switches can point out a Result added later.
        return "?";
    }

    enum class Op
    {
        store,
        read,
        remove
    };

    // One status to be answered in place of the fake's own work. Entries for the same call are
    // used up in the order they are listed.
    struct Forced
    {
        Call call;
        OSStatus status;
    };

    // Put into the password before each operation. A read that fails must leave it there, so one
    // that clears or half-fills its argument shows up as a difference.
    constexpr const char* untouched = "the password the caller held";

    // One row of the table: the keychain before, one operation, and what must be true after it.
    // The builders below fill the leading members by position, so reordering members means
    // changing them too; the members with defaults are mostly set by the chained calls.
    struct Case
    {
        const char* name;
        std::vector<Item> before;
        Op op;
        // Null for read and remove, which never look at it.
        const char* stored;   // what store() is given
        Result expected;
        // The whole content of the fake, the login keychain and other accounts included, not just
        // the item the operation is about.
        std::vector<Item> after;
        const char* passwordAfter = untouched;   // what read() leaves in its argument
        bool isLocked = false;
        Prompt prompt = Prompt::unlocks;
        std::vector<Forced> forced = {};
        const char* anotherHostAdds = nullptr;   // lands between our update and our add
        bool deleteOnlyFirst = false;

        // Like the three modifiers after it, returns a changed copy, so it can be chained onto a
        // builder's temporary inside the table. A locked case also expects exactly one unlock
        // prompt.
        Case locked (Prompt p) const
        {
            auto c = *this;
            c.isLocked = true;
            c.prompt = p;
            return c;
        }

        // Replaces the whole list of forced answers, so a row that needs several must pass them in
        // one call.
        Case answering (std::vector<Forced> f) const
        {
            auto c = *this;
            c.forced = std::move (f);
            return c;
        }

        Case whileAnotherHostAdds (const char* theirs) const
        {
            auto c = *this;
            c.anotherHostAdds = theirs;
            return c;
        }

        // For a keychain with two matching items: a single delete leaves one behind, and remove
        // must not report ok.
        Case deletingOneMatchOnly() const
        {
            auto c = *this;
            c.deleteOnlyFirst = true;
            return c;
        }
    };

    Case storing (const char* name, std::vector<Item> before, const char* password, Result expected, std::vector<Item> after)
    {
        return { name, std::move (before), Op::store, password, expected, std::move (after) };
    }

    // A read never changes the keychain.
    Case reading (const char* name, std::vector<Item> before, Result expected, const char* passwordAfter = untouched)
    {
        // The copy has to come before the next line, which moves before away.
        auto after = before;
        return { name, std::move (before), Op::read, nullptr, expected, std::move (after), passwordAfter };
    }

    Case removing (const char* name, std::vector<Item> before, Result expected, std::vector<Item> after)
    {
        return { name, std::move (before), Op::remove, nullptr, expected, std::move (after) };
    }

    // The explicit length keeps what follows the zero byte. Built from the literal alone, the
    // string would end after "ab" and the case would test an ordinary password.
    const std::string zeroInside ("ab\0cd", 5);
    // 0xC3 opens a two-byte UTF-8 sequence and needs a continuation byte from 0x80 to 0xBF, but
    // "(" is 0x28. The length is 4 + 1 + 1 + 4 = 10 bytes.
    const std::string notUtf8 ("pass\xC3(word", 10);
    // The update finds nothing, the add meets a duplicate, and the second update finds nothing
    // again. The table expects store to give up with unavailable here, not to report ok for a
    // password that was not kept.
    const std::vector<Forced> itemGoneAgain { { Call::update, errSecItemNotFound }, { Call::add, errSecDuplicateItem }, { Call::update, errSecItemNotFound } };

    // The expected results keep notFound for a keychain that was searched and had no matching
    // item. A cancelled prompt, a missing keychain or unusable bytes give unavailable, so a caller
    // can tell "no password" from "could not look".
    const std::vector<Case>& cases()
    {
        // The two remove rows with a check afterwards show that a successful delete is not enough.
        // With items "one" and "two" and one deletion, "two" is still found, so the result is
        // unavailable; when the check itself is refused, the result is unavailable too, although
        // the item is gone.
        static const std::vector<Case> all {
            storing ("store adds the item to the run's keychain", {}, "Studiö-Wi-Fi 5G", Result::ok, { ours ("Studiö-Wi-Fi 5G") }),
            storing ("store updates the item already there", { ours ("old") }, "new", Result::ok, { ours ("new") }),
            storing ("store keeps an empty password as an empty item", {}, "", Result::ok, { ours ("") }),
            storing ("store leaves another account's item alone", { anotherAccount ("theirs") }, "new", Result::ok, { anotherAccount ("theirs"), ours ("new") }),
            storing ("store never writes to the login keychain", { inLoginKeychain ("login's") }, "new", Result::ok, { inLoginKeychain ("login's"), ours ("new") }),
            storing ("store updates what another host added after our update", {}, "ours", Result::ok, { ours ("ours") }).whileAnotherHostAdds ("theirs"),
            storing ("store in a locked keychain the user unlocks", { ours ("old") }, "new", Result::ok, { ours ("new") }).locked (Prompt::unlocks),
            storing ("store in a locked keychain, the user cancels", { ours ("old") }, "new", Result::unavailable, { ours ("old") }).locked (Prompt::userCancels),
            storing ("store in a locked keychain, no prompt allowed", {}, "new", Result::unavailable, {}).locked (Prompt::notAllowed),
            storing ("store in a locked keychain, the unlock refused", { ours ("old") }, "new", Result::unavailable, { ours ("old") }).locked (Prompt::refused),
            storing ("store when no keychain is available", {}, "new", Result::unavailable, {}).answering ({ { Call::update, errSecNotAvailable } }),
            storing ("store when the run's keychain is gone", {}, "new", Result::unavailable, {}).answering ({ { Call::add, errSecNoSuchKeychain } }),
            storing ("store whose item went again between add and update", {}, "new", Result::unavailable, {}).answering (itemGoneAgain),

            reading ("read finds the password", { ours ("Studiö-Wi-Fi 5G") }, Result::ok, "Studiö-Wi-Fi 5G"),
            reading ("read finds no item", {}, Result::notFound),
            reading ("read ignores another account's item", { anotherAccount ("theirs") }, Result::notFound),
            reading ("read searches the run's keychain only", { inLoginKeychain ("login's") }, Result::notFound),
            reading ("read an empty item", { ours ("") }, Result::ok, ""),
            reading ("read an item with a zero byte", { ours (zeroInside) }, Result::unavailable),
            reading ("read an item that is not UTF-8", { ours (notUtf8) }, Result::unavailable),
            reading ("read in a locked keychain the user unlocks", { ours ("secret") }, Result::ok, "secret").locked (Prompt::unlocks),
            reading ("read in a locked keychain, the user cancels", { ours ("secret") }, Result::unavailable).locked (Prompt::userCancels),
            reading ("read in a locked keychain, no prompt allowed", { ours ("secret") }, Result::unavailable).locked (Prompt::notAllowed),
            reading ("read in a locked keychain, the unlock refused", { ours ("secret") }, Result::unavailable).locked (Prompt::refused),
            reading ("read when the run's keychain is gone", { ours ("secret") }, Result::unavailable).answering ({ { Call::copyMatching, errSecNoSuchKeychain } }),

            removing ("remove deletes the item", { ours ("secret"), anotherAccount ("theirs") }, Result::ok, { anotherAccount ("theirs") }),
            removing ("remove finds no item", { anotherAccount ("theirs") }, Result::notFound, { anotherAccount ("theirs") }),
            removing ("remove leaves the login keychain's item", { inLoginKeychain ("login's") }, Result::notFound, { inLoginKeychain ("login's") }),
            removing ("remove when a second match stays behind", { ours ("one"), ours ("two") }, Result::unavailable, { ours ("two") }).deletingOneMatchOnly(),
            removing ("remove whose check afterwards is refused", { ours ("secret") }, Result::unavailable, {}).answering ({ { Call::copyMatching, errSecInteractionNotAllowed } }),
            removing ("remove in a locked keychain the user unlocks", { ours ("secret") }, Result::ok, {}).locked (Prompt::unlocks),
            removing ("remove in a locked keychain, the user cancels", { ours ("secret") }, Result::unavailable, { ours ("secret") }).locked (Prompt::userCancels),
            removing ("remove in a locked keychain, no prompt allowed", { ours ("secret") }, Result::unavailable, { ours ("secret") }).locked (Prompt::notAllowed),
            removing ("remove in a locked keychain, the unlock refused", { ours ("secret") }, Result::unavailable, { ours ("secret") }).locked (Prompt::refused),
        };
        return all;
    }

    // The table's literals hold UTF-8 bytes, as in "Studiö", so they must be decoded as such;
    // juce::String's plain const char* constructor is meant for ASCII.
    bool sameText (const juce::String& a, const char* b)
    {
        return a == juce::String::fromUTF8 (b);
    }
}

// The keychain the run names is the one every call reaches; main() names it.
class MacKeychain : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* named = std::getenv ("TOLVO_TEST_KEYCHAIN");
        // A fatal failure in SetUp keeps the test body from running, so no store is asked for
        // under a wrong or missing name. The null check must stay first, since strcmp cannot take
        // null.
        ASSERT_TRUE (named != nullptr && std::strcmp (named, FakeKeychain::ownKeychainPath) == 0)
            << "TOLVO_TEST_KEYCHAIN must name the fake's keychain";
        FakeKeychain::reset();
    }
};

TEST_F (MacKeychain, EachDocumentedAnswer)
{
    // One store serves the whole loop, and reset() leaves the keychain it opened in place. That is
    // why the check after the loop expects a single opened path for all the cases together.
    auto& keychain = CredentialStore::platform();

    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        // Must come before the set-up lines below, because it empties the keychain, unlocks it and
        // clears the counts that the checks read.
        FakeKeychain::reset();
        FakeKeychain::items() = c.before;
        FakeKeychain::deleteOnlyFirstMatch (c.deleteOnlyFirst);

        if (c.isLocked)
            FakeKeychain::lock (c.prompt);

        // Queued in table order: in itemGoneAgain the first update entry answers the first
        // SecItemUpdate and the last entry answers the second.
        for (const auto& f : c.forced)
            FakeKeychain::answerNext (f.call, f.status);

        // In this row "theirs" appears just before our add, which then meets a duplicate. Only a
        // further update can leave the single item "ours" that the row expects; a store that
        // stopped at the duplicate would leave "theirs".
        if (c.anotherHostAdds != nullptr)
        {
            // Their add lands after our update found nothing and before our add.
            FakeKeychain::beforeNextAdd ([theirs = std::string (c.anotherHostAdds)]
                                         {
                                             FakeKeychain::items().push_back (ours (theirs));
                                         });
        }

        // A baseline, not zero, because reset() does not release objects the store still holds.
        // Only what this one operation leaves behind counts as a leak.
        const int objectsBefore = FakeKeychain::liveObjects();
        juce::String password = juce::String::fromUTF8 (untouched);
        Result result = Result::unavailable;

        switch (c.op)
        {
            case Op::store:
                result = keychain.store (juce::String::fromUTF8 (c.stored));
                break;
            case Op::read:
                result = keychain.read (password);
                break;
            case Op::remove:
                result = keychain.remove();
                break;
        }

        // These checks do not stop the test, so one wrong answer still lets the other checks and
        // the remaining cases report.
        EXPECT_EQ (result, c.expected) << "answered " << nameOf (result) << ", expected " << nameOf (c.expected);
        // Compared through a bool, so a failure prints no password; EXPECT_EQ on the strings would
        // print both.
        EXPECT_TRUE (sameText (password, c.passwordAfter)) << "the password read is not the one expected";
        EXPECT_TRUE (sameItems (FakeKeychain::items(), c.after))
            << "the keychain holds " << describe (FakeKeychain::items()) << "; expected " << describe (c.after);
        // Counting prompts catches what the result alone would hide, such as a store that is
        // cancelled and then asks the user a second time.
        EXPECT_EQ (FakeKeychain::prompts(), c.isLocked ? 1 : 0) << "one unlock prompt when locked, none otherwise";
        EXPECT_EQ (FakeKeychain::loginKeychainCalls(), 0) << "a call reached the login keychain";
        EXPECT_EQ (FakeKeychain::liveObjects(), objectsBefore) << "Core Foundation objects leaked";

        for (const auto& f : FakeKeychain::faults())
            ADD_FAILURE() << "misuse: " << f;
    }

    // The run's keychain was opened once, by the path the run named, and kept.
    EXPECT_EQ (FakeKeychain::openedPaths(), std::vector<std::string> { FakeKeychain::ownKeychainPath });
}

// The plug-in's own round: a password stored, read back, replaced, read, deleted, gone.
TEST_F (MacKeychain, StoreReadReplaceRemove)
{
    auto& keychain = CredentialStore::platform();
    juce::String password;

    // Fatal checks here, because each later step builds on the password this one stored.
    ASSERT_EQ (keychain.store ("first"), Result::ok);
    ASSERT_EQ (keychain.read (password), Result::ok);
    EXPECT_TRUE (password == "first");

    ASSERT_EQ (keychain.store ("second"), Result::ok);
    ASSERT_EQ (keychain.read (password), Result::ok);
    EXPECT_TRUE (password == "second");
    EXPECT_EQ (FakeKeychain::items().size(), 1u) << "a replaced password must not leave a second item";

    EXPECT_EQ (keychain.remove(), Result::ok);
    // The variable still holds "second" from the last read, so it gets a fresh value to show that
    // a read finding nothing leaves its argument alone.
    password = "kept";
    EXPECT_EQ (keychain.read (password), Result::notFound);
    EXPECT_TRUE (password == "kept");
    // Removing twice is not an error of the keychain: the second call says there was nothing to
    // delete.
    EXPECT_EQ (keychain.remove(), Result::notFound);

    EXPECT_TRUE (FakeKeychain::faults().empty());
    EXPECT_EQ (FakeKeychain::loginKeychainCalls(), 0);
}

// A test program whose run made no keychain (TOLVO_TEST_KEYCHAIN unset) must not fall back
// to the login keychain: it has no store at all. Registered as a test of its own, which
// starts without the variable.
TEST (MacKeychainWithoutItsOwn, NeverReachesTheLoginKeychain)
{
    // In an ordinary run main() has named a keychain, so the test would have nothing to prove.
    // With this variable set, main() removes the name instead, which is also why the test does not
    // use the fixture: its SetUp would fail.
    if (std::getenv ("TOLVO_MAC_TESTS_WITHOUT_KEYCHAIN") == nullptr)
        GTEST_SKIP() << "runs only from the ctest entry MacKeychainWithoutItsOwn";

    // Fatal, so that the store is not even asked for while a keychain is still named.
    ASSERT_EQ (std::getenv ("TOLVO_TEST_KEYCHAIN"), nullptr);
    FakeKeychain::reset();
    // Bait under the very service and account the store uses. A fallback to the login keychain
    // would overwrite it, return it or delete it, and each of these is checked below.
    FakeKeychain::items() = { inLoginKeychain ("login's") };

    auto& keychain = CredentialStore::platform();
    juce::String password = "kept";

    // The answer must be unavailable throughout. A notFound from read or remove would claim that
    // some keychain had been searched.
    EXPECT_EQ (keychain.store ("new"), Result::unavailable);
    EXPECT_EQ (keychain.read (password), Result::unavailable);
    EXPECT_TRUE (password == "kept");
    EXPECT_EQ (keychain.remove(), Result::unavailable);

    // Goes further than the results: the store has to refuse before making any keychain call,
    // opening one included.
    for (const auto call : { Call::add, Call::update, Call::copyMatching, Call::erase, Call::open })
        EXPECT_EQ (FakeKeychain::calls (call), 0);

    EXPECT_TRUE (sameItems (FakeKeychain::items(), { inLoginKeychain ("login's") }));
}
