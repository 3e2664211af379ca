// The password and its store: an old file's password moving in, reading it when asked,
// what the store does over a session, every store answer against every user action,
// and a store that blocks or fails holding nothing up.

#include "window/StatusTexts.h"
#include "support/SettingsFixture.h"
#include "protocol/LampTimings.h"

#if ! defined(__APPLE__)
 #include <libsecret/secret.h>
#endif

#include <functional>
#include <optional>

TEST_F (PasswordFlows, PasswordInAnOldFileMovesToTheCredentialStore)
{
    appSettings()->setValue ("pass", "from-old-version");
    appSettings()->flush();
    ASSERT_TRUE (appSettings()->getFile().loadFileAsString().contains ("from-old-version"));

    TolvoAudioProcessor p;

    // The store is asked first (it holds none) and written in the background; the entry
    // goes at the next tick after that.
    test::keeper().waitUntilIdle();
    EXPECT_EQ (storedPassword(), "from-old-version");
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::stored);
    EXPECT_EQ (test::keeper().current().password, "from-old-version");
    EXPECT_TRUE (appSettings()->containsKey ("pass"));
    EXPECT_TRUE (p.runTimerTick (test::t0));
    EXPECT_FALSE (appSettings()->containsKey ("pass"));
    ASSERT_TRUE (appSettings()->waitUntilWritten());
    EXPECT_FALSE (appSettings()->getFile().loadFileAsString().contains ("from-old-version"));
}

// A new instance does not read the store (that could prompt while the host waits); the
// window asks for the password in the background, and the answer is the stored one.
TEST_F (PasswordFlows, TheStoredPasswordIsReadWhenAskedFor)
{
    ASSERT_EQ (CredentialStore::platform().store ("stored-pw"), CredentialStore::Result::ok);
    TolvoAudioProcessor p;
    EXPECT_EQ (p.config.wifiPass, "");
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::notRead);

    test::keeper().requestRead();
    test::keeper().waitUntilIdle();
    const auto known = test::keeper().current();
    EXPECT_EQ (known.knowledge, PasswordKeeper::Knowledge::stored);
    EXPECT_EQ (known.password, "stored-pw");
}

// Test programs name an item of their own, and the fixture that removes the item can only
// ever reach that one: an item under the product's names survives it. (The Secret Service's
// own calls: Linux only.)
#if ! defined(__APPLE__)
TEST_F (PasswordFlows, TestProgramsNeverTouchTheProductsItem)
{
    EXPECT_STREQ (CredentialStore::serviceName, "com.korbelin.tolvo-recording-light.test");
    EXPECT_STRNE (CredentialStore::accountName, "studio-wifi-password");

    const SecretSchema schema {
        "com.korbelin.TolvoRecordingLight.Password", SECRET_SCHEMA_NONE, { { "service", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "account", SECRET_SCHEMA_ATTRIBUTE_STRING }, { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } }, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
    };

    const auto product = [&schema] (const char* password)
    {
        GError* error = nullptr;
        gchar* found = nullptr;

        if (password != nullptr)
            secret_password_store_sync (&schema, SECRET_COLLECTION_DEFAULT, "product item", password, nullptr, &error,
                                        "service", "com.korbelin.tolvo-recording-light",
                                        "account", "studio-wifi-password", nullptr);
        else
            found = secret_password_lookup_sync (&schema, nullptr, &error,
                                                 "service", "com.korbelin.tolvo-recording-light",
                                                 "account", "studio-wifi-password", nullptr);

        if (error != nullptr)
            g_error_free (error);

        const std::string result = found != nullptr ? found : "<none>";

        if (found != nullptr)
            secret_password_free (found);

        return result;
    };

    product ("users-own");
    ASSERT_EQ (product (nullptr), "users-own");

    ASSERT_EQ (CredentialStore::platform().store ("test-item"), CredentialStore::Result::ok);
    test::ScopedCleanSettings::wipe();
    test::keeper().waitUntilIdle();

    EXPECT_EQ (storedPassword(), "<none>");
    EXPECT_EQ (product (nullptr), "users-own");
}
#endif

namespace
{
    /** One instance with its window on the settings page, a setup address that records
        what is sent, and a fake credential store. */
    struct PasswordFlow
    {
        explicit PasswordFlow (test::ScopedCleanSettings& s) : settings (s)
        {
            p = std::make_unique<TolvoAudioProcessor>();
            setupAddress (*p);
        }

        ~PasswordFlow()
        {
            closeWindow();
            p->config.espIp = {};
        }

        void setupAddress (TolvoAudioProcessor& processor)
        {
            sockaddr_in local {};
            socklen_t size = sizeof (local);
            ::getsockname (setup.fd, (sockaddr*) &local, &size);
            processor.config.setupIp = "127.0.0.1";
            processor.config.setupPort = ntohs (local.sin_port);
        }

        void openWindow()
        {
            if (ed == nullptr)
            {
                ed.reset (dynamic_cast<TolvoAudioProcessorEditor*> (p->createEditor()));
                ed->setPage (true);
            }
        }

        void closeWindow()
        {
            if (ed != nullptr)
            {
                p->editorBeingDeleted (ed.get());
                ed.reset();
            }
        }

        /** Presses SEND with this in the password field; returns the password that went
            out, or "<nothing sent>". */
        std::string send (const juce::String& typed)
        {
            openWindow();
            lampAnswersAtSetupAddress();
            ed->ssidEditor.setText ("studio", false);
            ed->passEditor.setText (typed, false);
            ed->sendButton.onClick();
            test::completeEmptySend (*ed);
            return lastDetails();
        }

        /** The lamp in setup mode answers the probes: it was heard there just now. */
        void lampAnswersAtSetupAddress()
        {
            p->voice->heard (p->config.setupIp, HeardLamps::notAnAnnouncement, TolvoAudioProcessor::nowMs());
        }

        /** The password in the last Wi-Fi details the setup address got, or "<nothing sent>". */
        std::string lastDetails()
        {
            // Only the Wi-Fi details count: the ticks' probes reach the setup address too.
            std::vector<std::string> sent;

            for (auto& datagram : setup.drain())
                if (datagram.rfind ("CFG:", 0) == 0)
                    sent.push_back (datagram);

            if (sent.empty())
                return "<nothing sent>";

            return sent.back().substr (sent.back().find ("PASS:") + 5);
        }

        /** Presses SEND with NO PASSWORD chosen. */
        std::string sendOpenNetwork()
        {
            openWindow();
            ed->openNetworkButton.setToggleState (true, juce::dontSendNotification);
            ed->openNetworkButton.onClick();
            return send ("");
        }

        /** Confirms a factory reset. */
        void reset()
        {
            openWindow();
            p->link.supervisor.searchStartMs = now;   // driven time: the lamp search starts now
            ed->resetPressed (now);
            ed->resetPressed (now + LampTimings::resetConfirmDelayMs + 1);
        }

        /** The host opens a project of an earlier version that carries a password, saved
            with the studio's network name. */
        void restoreOldProject (const juce::String& password, const juce::String& network = "studio")
        {
            juce::XmlElement xml ("TolvoState");
            xml.setAttribute ("wifiSsid", network);
            xml.setAttribute ("wifiPass", password);
            juce::MemoryBlock block;
            juce::AudioProcessor::copyXmlToBinary (xml, block);
            p->setStateInformation (block.getData(), (int) block.getSize());
        }

        /** What the empty password field says now. */
        juce::String hint()
        {
            openWindow();
            ed->passEditor.clear();
            return ed->passwordHint();
        }

        /** A new process: nothing known, the settings file read again. */
        void restart()
        {
            closeWindow();
            p->config.espIp = {};
            p.reset();
            settings.close();
            test::startKeeperOver();
            p = std::make_unique<TolvoAudioProcessor>();
            setupAddress (*p);
        }

        void settle()
        {
            test::keeper().waitUntilIdle();
            now += 100;
            p->runTimerTick (now);
        }

        test::ScopedFakeStore store;
        test::ScopedCleanSettings& settings;
        test::UdpPeer setup { "127.0.0.1" };
        std::unique_ptr<TolvoAudioProcessor> p;
        std::unique_ptr<TolvoAudioProcessorEditor> ed;
        std::int64_t now = test::t0;
    };

    using R = CredentialStore::Result;
}

// What the store does over a session's changes, one row each: the store is written when
// the user sends a password it does not hold (a failed write is tried again only then),
// nothing is written for a password nobody entered, an old file's "pass" goes in only
// after the store said it holds none, and the entry goes once the store holds it or a
// newer one.
TEST_F (PasswordFlows, CredentialStoreFailureTransitions)
{
    struct Case
    {
        const char* name;
        std::function<void (PasswordFlow&)> run;
        std::optional<juce::String> item;    // what the store holds at the end
        std::vector<juce::String> written;   // every store call, in order
        int reads;                           // at most: each opening of the settings page and each empty send
        bool passLeftInFile;
    };

    const Case cases[] = {
        { "read fails, then a typed password is stored",
          [] (PasswordFlow& f)
          {
              f.store->readAnswer = R::unavailable;
              f.openWindow();
              f.settle();
              EXPECT_EQ (f.store->reads, 1);
              EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::unavailable);
              EXPECT_EQ (f.send (""), "<nothing sent>");
              EXPECT_EQ (f.p->board.statusText, StatusTexts::passwordUnreadable());
              EXPECT_EQ (f.send ("typed"), "typed");
              f.settle();
              EXPECT_EQ (f.send (""), "typed");   // from now on the empty field means it
          },
          juce::String ("typed"),
          { "typed" },
          3,
          false },

        { "store down at migration, then up: no retry on saves; SEND retries, a newer one replaces it",
          [] (PasswordFlow& f)
          {
              f.store->storeAnswer = R::unavailable;
              appSettings()->setValue ("pass", "old");
              f.restart();
              f.settle();
              EXPECT_TRUE (appSettings()->containsKey ("pass"));
              f.store->storeAnswer = R::ok;

              for (int i = 0; i < 50; ++i)
              {
                  f.p->saveToDisk();
                  f.settle();
              }

              EXPECT_TRUE (appSettings()->containsKey ("pass"));
              EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::unsaved);
              EXPECT_EQ (f.send (""), "old");   // the store said it held none: sent from memory
              f.settle();
              EXPECT_EQ (f.store->item, juce::String ("old"));
              EXPECT_EQ (f.send ("newer"), "newer");
              f.settle();
              EXPECT_FALSE (appSettings()->containsKey ("pass"));
              f.restart();   // the old entry cannot come back over it
              f.settle();
          },
          juce::String ("newer"),
          { "old", "old", "newer" },
          3,
          false },

        { "store down at migration and staying down: the entry stays, tried once",
          [] (PasswordFlow& f)
          {
              f.store->storeAnswer = R::unavailable;
              appSettings()->setValue ("pass", "old");
              f.restart();

              for (int i = 0; i < 50; ++i)
                  f.settle();

              TolvoAudioProcessor another;   // reads the same entry, tries nothing
              f.settle();
              another.config.espIp = {};
          },
          std::nullopt,
          { "old" },
          1,
          true },

        { "old file's password stored at once; the entry goes",
          [] (PasswordFlow& f)
          {
              appSettings()->setValue ("pass", "old");
              f.restart();
              f.settle();
              EXPECT_EQ (f.send (""), "old");
          },
          juce::String ("old"),
          { "old" },
          3,
          false },

        { "an empty old entry stores nothing and goes",
          [] (PasswordFlow& f)
          {
              appSettings()->setValue ("pass", "");
              f.restart();
              f.settle();
          },
          std::nullopt,
          {},
          0,
          false },

        { "remove fails: the reset says the password is still there, and an empty field sends none",
          [] (PasswordFlow& f)
          {
              f.store->item = "kept";
              f.store->removeAnswer = R::unavailable;
              f.openWindow();
              f.ed->resetPressed (test::t0);
              f.ed->resetPressed (test::t0 + LampTimings::resetConfirmDelayMs + 1);
              f.settle();
              EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::unavailable);
              EXPECT_EQ (f.p->board.statusText, StatusTexts::passwordStillStored());
              EXPECT_EQ (f.send (""), "<nothing sent>");   // neither the old one nor an empty one
              EXPECT_EQ (f.p->board.statusText, StatusTexts::passwordKeptAfterReset());

              for (int i = 0; i < 20; ++i)
              {
                  f.p->config.brightness.pending = true;   // a push and its save
                  f.settle();
              }

              EXPECT_EQ (f.store->removes, 1);
          },
          juce::String ("kept"),
          {},
          2,
          false },

        { "two different passwords in a row: the second is stored",
          [] (PasswordFlow& f)
          {
              EXPECT_EQ (f.send ("first"), "first");
              f.settle();
              EXPECT_EQ (f.send ("second"), "second");
              f.settle();
              EXPECT_EQ (f.send (""), "second");
          },
          juce::String ("second"),
          { "first", "second" },
          2,
          false },

        { "the second typed while the first is still being stored",
          [] (PasswordFlow& f)
          {
              f.openWindow();   // the page's one read, done
              f.settle();
              f.store->close();
              f.send ("first");
              ASSERT_TRUE (test::eventually ([&f]
                                             {
                                                 return f.store->someoneWaits();
                                             }))
                  << "the write never reached the store";
              f.send ("second");
              f.send ("second");   // the same again: no second write
              f.store->reopen();
              f.settle();
          },
          juce::String ("second"),
          { "first", "second" },
          1,
          false },

        { "the same password sent again is written again (another process may have changed it)",
          [] (PasswordFlow& f)
          {
              f.send ("same");
              f.settle();
              f.store->item = "changed elsewhere";
              f.send ("same");
              f.settle();
          },
          juce::String ("same"),
          { "same", "same" },
          1,
          false },

        { "a failed write is retried when the same password is sent again",
          [] (PasswordFlow& f)
          {
              f.store->storeAnswer = R::unavailable;
              f.send ("pw");
              f.settle();
              f.store->storeAnswer = R::ok;
              f.send ("pw");
              f.settle();
          },
          juce::String ("pw"),
          { "pw", "pw" },
          1,
          false },

        { "stored password: the empty field sends it and nothing is written",
          [] (PasswordFlow& f)
          {
              f.store->item = "stored";
              f.openWindow();
              f.settle();
              EXPECT_EQ (f.send (""), "stored");
              EXPECT_EQ (f.p->config.wifiPass, "stored");
          },
          juce::String ("stored"),
          {},
          2,
          false },

        { "nothing stored: the empty field sends an empty password and creates no item",
          [] (PasswordFlow& f)
          {
              f.openWindow();
              f.settle();
              EXPECT_EQ (f.send (""), "");
              f.settle();
          },
          std::nullopt,
          {},
          2,
          false },

        { "the page reads it each time it opens, an empty field before its send; a new instance reads nothing",
          [] (PasswordFlow& f)
          {
              f.store->readAnswer = R::unavailable;
              f.openWindow();
              f.settle();
              f.closeWindow();
              f.openWindow();
              f.send ("");
              TolvoAudioProcessor second;
              f.settle();
              second.config.espIp = {};
          },
          std::nullopt,
          {},
          3,
          false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        cleanSettings.startOver();

        {
            PasswordFlow flow { cleanSettings };
            c.run (flow);
            flow.settle();

            EXPECT_EQ (flow.store->item, c.item);
            EXPECT_EQ (flow.store->written, c.written);
            // A read asked for while another waits to start is covered by it: how many run
            // depends on when the keeper's thread takes them.
            EXPECT_LE (flow.store->reads, c.reads);
            EXPECT_GE (flow.store->reads, std::min (c.reads, 1));
            EXPECT_EQ (appSettings()->containsKey ("pass"), c.passLeftInFile);
        }
    }
}

// Every answer the store can give against every action of the user: what the lamp gets,
// what the window says, what the store holds afterwards. Nothing unknown ever goes out as
// an empty or old password; an open network can always be sent; a password from an old
// project never replaces a stored or typed one; a reset says whether the item went.
TEST_F (PasswordFlows, StoreAnswersAgainstUserActions)
{
    const auto storedHint = TolvoAudioProcessorEditor::storedPasswordHint();
    const auto unsavedHint = TolvoAudioProcessorEditor::unsavedPasswordHint();
    const auto openHint = TolvoAudioProcessorEditor::openNetworkHint();
    const std::string nothing = "<nothing sent>";

    const std::function<void (test::FakeStore&)> stores[] = {
        [] (test::FakeStore& f)
        {
            f.item = "s";
        },                          // holds s
        [] (test::FakeStore&) {},   // holds none
        [] (test::FakeStore& f)
        {
            f.item = "s";
            f.locked = true;
        },   // locked, prompt dismissed
        [] (test::FakeStore& f)
        {
            f.readAnswer = f.storeAnswer = f.removeAnswer = R::unavailable;
        },   // missing
    };

    const char* storeNames[] = { "holds s", "holds none", "locked, prompt dismissed", "missing" };

    using Run = std::function<std::string (PasswordFlow&)>;

    struct Expected
    {
        std::string lamp;   // the password the lamp got last
        juce::String status;
        juce::String hint;   // what the empty field says afterwards
        std::optional<juce::String> item;
    };

    struct Action
    {
        const char* name;
        Run run;
        Expected expected[4];   // one per store above
    };

    const auto sent = StatusTexts::detailsSent();
    const auto openSent = StatusTexts::openNetworkSent();
    const auto notSaved = StatusTexts::passwordNotSaved();
    const auto unreadable = StatusTexts::passwordUnreadable();
    const auto keptAfterReset = StatusTexts::passwordKeptAfterReset();
    const auto resetDone = StatusTexts::resetDone();
    const auto stillStored = StatusTexts::passwordStillStored();
    const juce::String noHint;
    const std::optional<juce::String> s ("s"), none, typed ("typed"), old ("old");

    const Action actions[] = {
        { "SEND typed",
          [] (PasswordFlow& f)
          {
              auto r = f.send ("typed");
              f.settle();
              return r;
          },
          { { "typed", sent, storedHint, typed },
            { "typed", sent, storedHint, typed },
            { "typed", notSaved, unsavedHint, s },
            { "typed", notSaved, unsavedHint, none } } },

        { "SEND empty",
          [] (PasswordFlow& f)
          {
              auto r = f.send ("");
              f.settle();
              return r;
          },
          { { "s", sent, storedHint, s },
            { "", openSent, noHint, none },
            { nothing, unreadable, noHint, s },
            { nothing, unreadable, noHint, none } } },

        { "SEND with NO PASSWORD",
          [] (PasswordFlow& f)
          {
              auto r = f.sendOpenNetwork();
              f.settle();
              return r;
          },
          { { "", openSent, openHint, s },
            { "", openSent, openHint, none },
            { "", openSent, openHint, s },
            { "", openSent, openHint, none } } },

        { "reset",
          [] (PasswordFlow& f)
          {
              f.reset();
              f.settle();
              return f.lastDetails();
          },
          { { nothing, resetDone, noHint, none },
            { nothing, resetDone, noHint, none },
            { nothing, stillStored, noHint, s },
            { nothing, stillStored, noHint, none } } },

        { "reset, then SEND empty",
          [] (PasswordFlow& f)
          {
              f.reset();
              f.settle();
              auto r = f.send ("");
              f.settle();
              return r;
          },
          { { "", openSent, noHint, none },
            { "", openSent, noHint, none },
            { nothing, keptAfterReset, noHint, s },
            { nothing, keptAfterReset, noHint, none } } },

        { "old project, then SEND empty",
          [] (PasswordFlow& f)
          {
              f.restoreOldProject ("old");
              f.settle();
              auto r = f.send ("");
              f.settle();
              return r;
          },
          { { "s", sent, storedHint, s },
            { "old", sent, storedHint, old },
            { nothing, unreadable, noHint, s },
            { nothing, unreadable, noHint, none } } },

        { "SEND typed, old project, SEND empty",
          [] (PasswordFlow& f)
          {
              f.send ("typed");
              f.settle();
              f.restoreOldProject ("old");
              f.settle();
              auto r = f.send ("");
              f.settle();
              return r;
          },
          { { "typed", sent, storedHint, typed },
            { "typed", sent, storedHint, typed },
            { "typed", notSaved, unsavedHint, s },
            { "typed", notSaved, unsavedHint, none } } },
    };

    for (const auto& action : actions)
    {
        for (size_t i = 0; i < std::size (stores); ++i)
        {
            SCOPED_TRACE (std::string (action.name) + " / store " + storeNames[i]);
            cleanSettings.startOver();
            PasswordFlow flow { cleanSettings };
            stores[i](flow.store.fake);
            flow.openWindow();   // the page reads the store once
            flow.settle();

            const auto& want = action.expected[i];
            EXPECT_EQ (action.run (flow), want.lamp);
            EXPECT_EQ (flow.p->board.statusText, want.status);
            EXPECT_EQ (flow.hint(), want.hint);
            EXPECT_EQ (flow.store->item, want.item);
            EXPECT_FALSE (flow.p->board.statusText.contains ("typed") || flow.p->board.statusText.contains ("old"));
        }
    }
}

// A password an earlier version left in a project is taken only as the password of the
// network it was saved with, never after this machine forgot its network, never when a
// byte of it had to be repaired; a stored item holding nothing is no password.
TEST_F (PasswordFlows, AnOldProjectsPasswordIsTakenOnlyForItsOwnNetwork)
{
    // A project's bytes as a host hands them back, one of them not text.
    const std::string repaired = "old\xff";

    struct Case
    {
        const char* name;
        std::optional<juce::String> inStore;   // nothing: no item
        const char* networkHere;               // in the settings file before the project opens
        bool resetBefore;
        const char* projectNetwork;
        std::string projectPassword;   // its bytes
        std::string sent;              // by SEND with an empty field afterwards
        juce::String status;
    };

    const auto details = StatusTexts::detailsSent();
    const auto open = StatusTexts::openNetworkSent();

    const Case cases[] = {
        { "same network", std::nullopt, "studio", false, "studio", "old", "old", details },
        { "no network known here: the pair is taken", std::nullopt, nullptr, false, "studio", "old", "old", details },
        { "another network's", std::nullopt, "studio", false, "theirs", "old", "", open },
        { "no network in the project", std::nullopt, "studio", false, nullptr, "old", "", open },
        { "after a factory reset", std::nullopt, nullptr, true, "studio", "old", "", open },
        { "repaired bytes", std::nullopt, "studio", false, "studio", repaired, "", open },
        { "the store holds one", juce::String ("stored"), "studio", false, "studio", "old", "stored", details },
        { "the store holds an empty item", juce::String(), "studio", false, "studio", "old", "old", details },
        { "an empty item and no project", juce::String(), "studio", false, nullptr, {}, "", open },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        cleanSettings.startOver();

        if (c.networkHere != nullptr)
            appSettings()->setValue ("ssid", c.networkHere);

        PasswordFlow flow { cleanSettings };
        flow.restart();   // a process that starts with this file
        flow.store->item = c.inStore;

        if (c.resetBefore)
        {
            flow.reset();
            flow.settle();
            flow.restart();
        }

        if (! c.projectPassword.empty())
        {
            std::string text = "<TolvoState";

            if (c.projectNetwork != nullptr)
                text += std::string (" wifiSsid=\"") + c.projectNetwork + "\"";

            text += " wifiPass=\"" + c.projectPassword + "\"/>";
            const auto block = test::rawBlock (text);
            flow.p->setStateInformation (block.getData(), (int) block.getSize());
        }

        flow.openWindow();   // the page reads the store
        flow.settle();
        EXPECT_EQ (flow.send (""), c.sent);
        EXPECT_EQ (flow.p->board.statusText, c.status);
        flow.settle();

        if (c.sent == "old")
        {
            EXPECT_EQ (flow.store->item, juce::String ("old"));
        }
    }
}

// The store is asked again before a send with an empty field: what another host did with
// it meanwhile wins over this process's memory, and a store that hides a locked
// collection's items (KeePassXC does) is never taken to hold none.
TEST_F (PasswordFlows, AnEmptySendAsksTheStoreAgain)
{
    struct Case
    {
        const char* name;
        std::function<void (PasswordFlow&)> before;
        std::string sent;
        juce::String status;
    };

    const auto lockAndHide = [] (PasswordFlow& f)
    {
        f.store->locked = true;
        f.store->hidesLockedItems = true;
    };

    const Case cases[] = {
        { "another host's factory reset",
          [] (PasswordFlow& f)
          {
              f.send ("pw");
              f.settle();
              f.store->item.reset();
          },
          "", StatusTexts::openNetworkSent() },
        { "another host's new password",
          [] (PasswordFlow& f)
          {
              f.send ("pw");
              f.settle();
              f.store->item = juce::String ("pw2");
          },
          "pw2", StatusTexts::detailsSent() },
        { "a locked store that hides its items",
          [lockAndHide] (PasswordFlow& f)
          {
              f.store->item = juce::String ("pw");
              lockAndHide (f);
          },
          "<nothing sent>", StatusTexts::passwordUnreadable() },
        { "the same, after this process stored its password",
          [lockAndHide] (PasswordFlow& f)
          {
              f.send ("pw");
              f.settle();
              lockAndHide (f);
          },
          "pw", StatusTexts::detailsSent() },
        { "a reset while the store hides its items",
          [lockAndHide] (PasswordFlow& f)
          {
              f.store->item = juce::String ("pw");
              lockAndHide (f);
              f.reset();
              f.settle();
          },
          "<nothing sent>", StatusTexts::passwordKeptAfterReset() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        cleanSettings.startOver();
        PasswordFlow flow { cleanSettings };
        c.before (flow);
        flow.settle();

        const auto readsBefore = flow.store->reads;
        EXPECT_EQ (flow.send (""), c.sent);
        EXPECT_EQ (flow.p->board.statusText, c.status);
        EXPECT_GT (flow.store->reads, readsBefore);
    }
}

// The last instance goes while a store call waits (a prompt nobody answers): the removal
// neither waits for the call nor cancels it, and what was queued behind it is still done
// afterwards, on the keeper's own thread, which owns everything it touches.
TEST_F (PasswordFlows, RemovingTheLastInstanceNeverWaitsForTheStore)
{
    test::ScopedFakeStore store;
    store->close();

    auto p = std::make_unique<TolvoAudioProcessor>();
    test::keeper().requestRead();   // waits at the closed gate
    ASSERT_TRUE (test::eventually ([&store]
                                   {
                                       return store->someoneWaits();
                                   }))
        << "no call reached the store";

    test::keeper().adopt ("typed");   // queued behind the read

    const auto before = TolvoAudioProcessor::nowMs();
    p.reset();
    const auto tookMs = TolvoAudioProcessor::nowMs() - before;
    std::printf ("[ keeper   ] the last instance went in %.2f ms while a store call waited\n", (double) tookMs);

    EXPECT_TRUE (store->someoneWaits());
    EXPECT_TRUE (test::keeper().callInProgress());
    EXPECT_EQ (store->cancels, 0);

    store->reopen();
    test::keeper().waitUntilIdle();
    EXPECT_EQ (store->reads, 1);
    EXPECT_EQ (store->item, juce::String ("typed"));
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::stored);

    // A new instance in the same process finds it, and the keeper starts a new thread.
    TolvoAudioProcessor again;
    test::keeper().adopt ("newer");
    test::keeper().waitUntilIdle();
    EXPECT_EQ (store->item, juce::String ("newer"));
}

// While a store call waits (an unanswered prompt), the ticks, the window and the state
// calls go on, and the lamp follows the ON switch: counted in ticks, 2 s of them.
TEST_F (PasswordFlows, AStoreThatBlocksHoldsNothingUp)
{
    test::ScopedFakeStore store;
    store->close();

    appSettings()->setValue ("pass", "old");
    appSettings()->setValue ("ip", "127.0.0.8");
    appSettings()->flush();
    cleanSettings.close();

    test::UdpPeer lamp ("127.0.0.8", 4300);
    ASSERT_TRUE (lamp.bound);

    TolvoAudioProcessor p;   // the store is asked about the old password, and waits
    ASSERT_TRUE (test::eventually ([&store]
                                   {
                                       return store->someoneWaits();
                                   }))
        << "no call reached the store";

    auto ed = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (p.createEditor()));
    ed->setPage (true);

    juce::MemoryBlock state;
    p.getStateInformation (state);
    p.setStateInformation (state.getData(), (int) state.getSize());

    ASSERT_NE (p.manualParam, nullptr);
    p.manualParam->setValueNotifyingHost (1.0f);

    int ticks = 0;

    for (; ticks < 20; ++ticks)
    {
        ASSERT_TRUE (p.runTimerTick (test::t0 + ticks * 100));
        ed->timerCallback();
        ASSERT_TRUE (store->someoneWaits());
        ASSERT_TRUE (test::keeper().callInProgress());
    }

    EXPECT_EQ (lamp.drain(), std::vector<std::string> { "REC:1" });
    EXPECT_EQ (ticks, 20);

    // The window paints; SEND with an empty field waits for the answer (the old password
    // may be older than the stored one) and says so.
    EXPECT_TRUE (ed->createComponentSnapshot (ed->getLocalBounds()).isValid());
    ed->ssidEditor.setText ("studio", false);
    ed->sendButton.onClick();
    EXPECT_EQ (p.board.statusText, StatusTexts::passwordBeingChecked());
    test::completeEmptySend (*ed);
    EXPECT_EQ (p.board.statusText, StatusTexts::passwordBeingRead());

    // Answered at last (nothing stored): the old password is stored, and its entry leaves
    // the file at the next tick.
    store->reopen();
    test::keeper().waitUntilIdle();
    EXPECT_TRUE (appSettings()->containsKey ("pass"));
    EXPECT_TRUE (p.runTimerTick (test::t0 + ticks * 100));
    EXPECT_FALSE (appSettings()->containsKey ("pass"));
    EXPECT_EQ (store->item, juce::String ("old"));
    EXPECT_EQ (store->reads, 2);   // the old entry's, and the send's

    p.editorBeingDeleted (ed.get());
    ed.reset();
    p.config.espIp = {};
}

// Ten minutes of a lamp announcing itself every 2 s, each announcement saving the settings
// file, with a store that fails: the store is called once (the old file's password), and
// never again.
TEST_F (PasswordFlows, TenMinutesOfAnnouncementsCallAFailingStoreAtMostOnce)
{
    for (const bool oldPassword : { true, false })
    {
        SCOPED_TRACE (oldPassword ? "with an old file's password" : "without");
        cleanSettings.startOver();
        test::ScopedFakeStore store;
        store->storeAnswer = R::unavailable;
        store->readAnswer = R::unavailable;
        store->removeAnswer = R::unavailable;

        if (oldPassword)
            appSettings()->setValue ("pass", "old");

        TolvoAudioProcessor p;
        test::UdpPeer announcer ("127.0.0.8");
        int announcements = 0;

        for (int tick = 0; tick < 6000; ++tick)
        {
            if (tick % 20 == 0)
            {
                ASSERT_TRUE (announcer.sendTo (TolvoAudioProcessor::announcePort, "TOLVO_IP:127.0.0.8 STUDIO:1"));
                ++announcements;
            }

            p.runTimerTick (test::t0 + tick * 100);
        }

        test::keeper().waitUntilIdle();
        EXPECT_EQ (announcements, 300);
        EXPECT_EQ (p.config.espIp, "127.0.0.8");
        EXPECT_EQ (store->calls(), oldPassword ? 1 : 0);
        EXPECT_EQ (appSettings()->containsKey ("pass"), oldPassword);
        p.config.espIp = {};
    }
}
