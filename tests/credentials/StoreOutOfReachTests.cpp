// The credential store out of reach, each run by a ctest entry of its own (see
// tests/CMakeLists.txt): no store at all, a locked keyring whose prompt nobody answers,
// and a locked collection. Elsewhere these tests skip.

#include "window/StatusTexts.h"
#include "support/SettingsFixture.h"
#include "protocol/LampTimings.h"

#if ! defined(__APPLE__)
 #include <libsecret/secret.h>
#endif

#include <functional>

namespace
{
    // Where a store call waits for an unlock prompt nobody answers, it waits as long as the
    // test runs (or D-Bus's own 25 s): what must not wait for it (making an instance, a tick,
    // the last instance going) is held to a bound far below that, and far above anything a
    // loaded machine does to them.
    constexpr std::int64_t neverWaitsForTheStoreMs = 10'000;
}

// Run by a separate test entry with no reachable credential store: everything goes on,
// an old file's password is not thrown away, and it is not sent as if it were the stored
// one (the store could not say it holds none): a typed password is.
TEST (SettingsWithoutStore, PasswordStaysInMemoryAndInTheOldFile)
{
    if (storeExpected())
        GTEST_SKIP() << "runs only without a credential store";

    test::ScopedCleanSettings clean;
    appSettings()->setValue ("pass", "only-copy");
    appSettings()->flush();

    TolvoAudioProcessor p;
    test::keeper().waitUntilIdle();
    EXPECT_TRUE (p.runTimerTick (test::t0));
    EXPECT_TRUE (appSettings()->containsKey ("pass"));
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::unavailable);

    test::keeper().adopt ("typed");
    test::keeper().waitUntilIdle();
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::unsaved);
    EXPECT_TRUE (test::keeper().current().writeFailed);
    EXPECT_EQ (test::keeper().current().password, "typed");

    p.config.wifiPass = "typed";
    p.config.espIp = "127.0.0.8";
    p.saveToDisk();
    EXPECT_EQ (p.config.wifiPass, "typed");
    EXPECT_FALSE (appSettings()->getFile().loadFileAsString().contains ("typed"));
    p.config.espIp = {};
}

// Run by its own test entry (tests/e2e/locked_keyring_test.sh): a real Secret Service whose
// keyring is not unlocked, on a virtual display, so that storing the password brings up the
// prompter ("choose a password for the new keyring") and waits for an answer nobody gives.
// The lamp is probed, found, and follows the ON switch within a few ticks all the same.
TEST (LockedKeyring, TheLampFollowsWhileThePromptStands)
{
    if (std::getenv ("TOLVO_EXPECT_LOCKED_KEYRING") == nullptr)
        GTEST_SKIP() << "runs only against a locked keyring (ctest entry LockedKeyring)";

    ASSERT_NE (std::getenv ("DISPLAY"), nullptr);
    test::startKeeperOver (nullptr);

    // An old file's password: the plug-in will want to store it, as the measured case did.
    {
        const juce::SharedResourcePointer<AppSettings> settings;
        settings->setValue ("pass", "old-password");
        ASSERT_TRUE (settings->flush());
    }

    lampsim::Options options;
    options.address = "192.168.4.1";
    auto lamp = test::openLamp (options);
    ASSERT_NE (lamp, nullptr);
    lamp->startThread();

    const auto started = TolvoAudioProcessor::nowMs();
    auto p = std::make_unique<TolvoAudioProcessor>();
    const auto constructionMs = TolvoAudioProcessor::nowMs() - started;

    auto ed = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (p->createEditor()));
    ed->setPage (true);

    const auto countOf = [&lamp] (const std::string& text)
    {
        int n = 0;

        for (const auto& r : lamp->received())
            n += r.text == text ? 1 : 0;

        return n;
    };

    // Ticks on the real clock, as the timer runs them: each one returns at once.
    int ticks = 0;
    std::int64_t slowestTickMs = 0;

    const auto tickUntil = [&] (const std::function<bool()>& done, int maxTicks)
    {
        for (int i = 0; i < maxTicks; ++i)
        {
            const auto before = TolvoAudioProcessor::nowMs();
            EXPECT_TRUE (p->runTimerTick (before));
            ed->timerCallback();
            slowestTickMs = std::max (slowestTickMs, TolvoAudioProcessor::nowMs() - before);
            ++ticks;

            if (done())
                return i + 1;

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        return -1;
    };

    const int toFind = tickUntil ([&]
                                  {
                                      return p->link.espOnline.load();
                                  },
                                  30);
    ASSERT_GT (toFind, 0) << "the lamp was not found";
    EXPECT_GE (countOf ("PING"), 1);
    EXPECT_EQ (p->config.espIp, "192.168.4.1");

    p->manualParam->setValueNotifyingHost (1.0f);
    const int toRec = tickUntil ([&]
                                 {
                                     return countOf ("REC:1") > 0;
                                 },
                                 5);
    EXPECT_GT (toRec, 0);

    // Hold on long enough that a prompt that gave up on its own would have (without a
    // display it fails in about 0.3 s): the store call is still waiting.
    tickUntil ([]
               {
                   return false;
               },
               30);
    EXPECT_TRUE (test::keeper().callInProgress()) << "the prompt did not stand; nothing was shown";

    p->manualParam->setValueNotifyingHost (0.0f);
    const int toOff = tickUntil ([&]
                                 {
                                     return countOf ("REC:0") > 0;
                                 },
                                 5);
    EXPECT_GT (toOff, 0);
    EXPECT_TRUE (test::keeper().callInProgress());

    // SEND with the field empty still goes out with the password the process holds.
    ed->ssidEditor.setText ("studio", false);
    ed->sendButton.onClick();
    EXPECT_EQ (p->board.statusText, StatusTexts::detailsSent());

    std::printf ("[ locked   ] construction %lld ms, slowest tick %lld ms, lamp found after %d ticks, "
                 "REC:1 after %d, REC:0 after %d; the store call still waited after %d ticks\n",
                 (long long) constructionMs, (long long) slowestTickMs, toFind, toRec, toOff, ticks);

    p->editorBeingDeleted (ed.get());
    ed.reset();

    // The last instance goes at once; the call that waits stays on the keeper's thread,
    // which owns what it touches.
    const auto closing = TolvoAudioProcessor::nowMs();
    p->config.espIp = {};
    p.reset();
    const auto closingMs = TolvoAudioProcessor::nowMs() - closing;
    std::printf ("[ locked   ] the last instance went in %lld ms; store call still in progress: %s\n",
                 (long long) closingMs, test::keeper().callInProgress() ? "yes" : "no");
    EXPECT_TRUE (test::keeper().callInProgress());
    EXPECT_LT (closingMs, neverWaitsForTheStoreMs);
    EXPECT_LT (constructionMs, neverWaitsForTheStoreMs);
    EXPECT_LT (slowestTickMs, neverWaitsForTheStoreMs);

    lamp->stopThread();
}

// The Secret Service exists on Linux only.
#if ! defined(__APPLE__)
namespace
{
    // Locks the store's default collection, as the keyring or the database locks itself
    // (locking needs no prompt; unlocking would). `lockedCount` says how many objects the
    // store reports locked.
    testing::AssertionResult lockDefaultCollection (guint& lockedCount)
    {
        GError* error = nullptr;
        auto* service = secret_service_get_sync (SECRET_SERVICE_NONE, nullptr, &error);

        if (error != nullptr)
            return testing::AssertionFailure() << error->message;

        auto* collection = secret_collection_for_alias_sync (service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &error);

        if (error != nullptr || collection == nullptr)
        {
            g_object_unref (service);
            return testing::AssertionFailure() << (error != nullptr ? error->message : "no default collection");
        }

        GList* objects = g_list_append (nullptr, collection);
        GList* locked = nullptr;
        secret_service_lock_sync (service, objects, nullptr, &locked, &error);
        lockedCount = g_list_length (locked);
        g_list_free_full (locked, g_object_unref);
        g_list_free (objects);
        g_object_unref (collection);
        g_object_unref (service);

        if (error != nullptr)
            return testing::AssertionFailure() << error->message;

        return testing::AssertionSuccess();
    }
}
// Run by its own test entry (LockedCollection): the real Secret Service of the private
// session, with the test item in a collection that is locked while no prompt can be
// answered (there is no display: the unlock prompt fails as a dismissed one does). The
// item exists, so nothing may treat it as "no password".
TEST (LockedCollection, ALockedItemIsNeitherNoneNorGone)
{
    if (std::getenv ("TOLVO_EXPECT_LOCKED_COLLECTION") == nullptr)
        GTEST_SKIP() << "runs only from the ctest entry LockedCollection";

    ASSERT_EQ (std::getenv ("DISPLAY"), nullptr) << "an unlock prompt could be shown and wait";
    test::ScopedCleanSettings clean;
    test::startKeeperOver (nullptr);
    ASSERT_EQ (CredentialStore::platform().store ("locked-away"), CredentialStore::Result::ok);

    // Lock the collection that holds it.
    guint locked = 0;
    ASSERT_TRUE (lockDefaultCollection (locked));
    EXPECT_EQ (locked, 1u);

    // What a plain lookup says, and what the store's read says.
    GError* lookupError = nullptr;
    const SecretSchema schema {
        "com.korbelin.TolvoRecordingLight.Password", SECRET_SCHEMA_NONE, { { "service", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "account", SECRET_SCHEMA_ATTRIBUTE_STRING }, { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } }, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
    };
    gchar* plain = secret_password_lookup_sync (&schema, nullptr, &lookupError,
                                                "service", CredentialStore::serviceName,
                                                "account", CredentialStore::accountName, nullptr);
    std::printf ("[ locked   ] a plain lookup of the locked item: %s, %s\n",
                 plain != nullptr ? "a password" : "nothing", lookupError != nullptr ? "an error" : "no error");
    if (plain != nullptr)
        secret_password_free (plain);
    if (lookupError != nullptr)
        g_error_free (lookupError);

    juce::String password;
    EXPECT_EQ (CredentialStore::platform().read (password), CredentialStore::Result::unavailable);

    // The window: an empty field sends nothing and says why; a reset says it stays.
    test::UdpPeer setup ("127.0.0.1");
    sockaddr_in local {};
    socklen_t size = sizeof (local);
    ::getsockname (setup.fd, (sockaddr*) &local, &size);

    TolvoAudioProcessor p;
    p.config.setupIp = "127.0.0.1";
    p.config.setupPort = ntohs (local.sin_port);
    auto ed = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (p.createEditor()));
    ed->setPage (true);
    test::keeper().waitUntilIdle();
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::unavailable);
    EXPECT_EQ (ed->passwordHint(), juce::String());

    ed->ssidEditor.setText ("studio", false);
    ed->sendButton.onClick();
    test::completeEmptySend (*ed);

    for (const auto& datagram : setup.drain())
        EXPECT_NE (datagram.rfind ("CFG:", 0), 0u) << "Wi-Fi details went out";

    EXPECT_EQ (p.board.statusText, StatusTexts::passwordUnreadable());

    p.link.supervisor.searchStartMs = test::t0;
    ed->resetPressed (test::t0);
    ed->resetPressed (test::t0 + LampTimings::resetConfirmDelayMs + 1);
    test::keeper().waitUntilIdle();
    p.runTimerTick (test::t0 + 1000);
    EXPECT_EQ (p.board.statusText, StatusTexts::passwordStillStored());
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::unavailable);

    // Still there: a search that does not unlock finds it, locked.
    GHashTable* attributes = secret_attributes_build (&schema, "service", CredentialStore::serviceName,
                                                      "account", CredentialStore::accountName, nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync (nullptr, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref (attributes);
    ASSERT_EQ (error, nullptr) << error->message;
    ASSERT_EQ (g_list_length (items), 1u);
    EXPECT_TRUE (secret_item_get_locked (static_cast<SecretItem*> (items->data)));
    g_list_free_full (items, g_object_unref);

    p.editorBeingDeleted (ed.get());
    ed.reset();
    p.config.espIp = {};
}

// Run by its own test entry (HiddenLockedItems): KeePassXC as the Secret Service, set as
// many users keep it ("unlock before search" off). A locked database hides its items: a
// lookup finds nothing and says nothing, as if no password were stored, and its unlock
// prompt (offscreen here) is never answered. An empty SEND must not take that for "no
// password" and send an open network: it sends nothing and says why.
TEST (HiddenLockedItems, AnEmptySendSendsNothingAndSaysWhy)
{
    if (std::getenv ("TOLVO_EXPECT_HIDDEN_LOCKED_ITEMS") == nullptr)
        GTEST_SKIP() << "runs only from the ctest entry HiddenLockedItems";

    // The run's HOME and store are new; no clean-up waits for the keeper, whose read will
    // wait behind the prompt.
    test::startKeeperOver (nullptr);
    ASSERT_EQ (CredentialStore::platform().store ("studio-pw"), CredentialStore::Result::ok);
    juce::String before;
    ASSERT_EQ (CredentialStore::platform().read (before), CredentialStore::Result::ok);
    ASSERT_EQ (before, "studio-pw");

    // The database locks (an idle timeout, the screen locking).
    guint locked = 0;
    ASSERT_TRUE (lockDefaultCollection (locked));

    // The provider hides the item: a plain lookup finds nothing and says nothing.
    const SecretSchema schema {
        "com.korbelin.TolvoRecordingLight.Password", SECRET_SCHEMA_NONE, { { "service", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "account", SECRET_SCHEMA_ATTRIBUTE_STRING }, { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } }, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
    };
    ASSERT_TRUE (test::eventually ([&schema]
                                   {
                                       GError* lookupError = nullptr;
                                       gchar* plain = secret_password_lookup_sync (&schema, nullptr, &lookupError,
                                                                                   "service", CredentialStore::serviceName,
                                                                                   "account", CredentialStore::accountName, nullptr);
                                       const bool hidden = plain == nullptr && lookupError == nullptr;
                                       if (plain != nullptr)
                                           secret_password_free (plain);
                                       if (lookupError != nullptr)
                                           g_error_free (lookupError);
                                       return hidden;
                                   }))
        << "the provider does not hide a locked item: the test's setting is not in force";

    // The window: an empty field sends nothing, and says the password is being read.
    test::UdpPeer setup ("127.0.0.1");
    sockaddr_in local {};
    socklen_t size = sizeof (local);
    ::getsockname (setup.fd, (sockaddr*) &local, &size);

    auto p = std::make_unique<TolvoAudioProcessor>();
    p->config.setupIp = "127.0.0.1";
    p->config.setupPort = ntohs (local.sin_port);
    auto ed = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (p->createEditor()));
    ed->setPage (true);
    p->voice->heard (p->config.setupIp, HeardLamps::notAnAnnouncement, TolvoAudioProcessor::nowMs());

    ed->ssidEditor.setText ("studio", false);
    ed->sendButton.onClick();
    test::completeEmptySend (*ed);

    for (const auto& datagram : setup.drain())
        EXPECT_NE (datagram.rfind ("CFG:", 0), 0u) << "Wi-Fi details went out: " << datagram;

    EXPECT_EQ (p->board.statusText, StatusTexts::passwordBeingRead());
    EXPECT_NE (test::keeper().current().knowledge, PasswordKeeper::Knowledge::none);
    std::printf ("[ hidden   ] a locked KeePassXC database: the store's read %s; the empty SEND said \"%s\"\n",
                 test::keeper().callInProgress() ? "waits for its unlock prompt" : "ended",
                 p->board.statusText.toRawUTF8());

    // The instance goes at once; the read behind the prompt stays on the keeper's thread.
    p->editorBeingDeleted (ed.get());
    ed.reset();
    p->config.espIp = {};
    const auto closing = TolvoAudioProcessor::nowMs();
    p.reset();
    EXPECT_LT (TolvoAudioProcessor::nowMs() - closing, neverWaitsForTheStoreMs);
}
#endif
