#include "TestSupport.h"
#include "PluginEditor.h"

#if ! defined (__APPLE__)
 #include <libsecret/secret.h>
#endif

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace
{
    juce::String storedPassword()
    {
        juce::String password;
        return CredentialStore::platform().read (password) == CredentialStore::Result::ok ? password : juce::String ("<none>");
    }

    // A store is present in the test environment unless the run says otherwise.
    bool storeExpected()
    {
        return std::getenv ("TOLVO_EXPECT_NO_KEYRING") == nullptr;
    }
}

class Settings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! storeExpected())
            GTEST_SKIP() << "runs with a credential store only";
    }

    test::ScopedCleanSettings cleanSettings;
};

TEST_F (Settings, FileLivesInTheUsersHome)
{
    const auto file = appSettings()->getFile();
    EXPECT_EQ (file.getFileName(), "Korbelin.settings");
    EXPECT_TRUE (file.isAChildOf (juce::File::getSpecialLocation (juce::File::userHomeDirectory)));
}

TEST_F (Settings, MissingFileKeepsTheDefaults)
{
    // Values in the shared object first: a processor that got them did not read the missing file.
    auto* settings = appSettings();
    settings->setValue ("ip", "127.0.0.9");
    settings->setValue ("ssid", "Left Over");
    settings->setValue ("bright", 40);
    settings->setValue ("lampMode", 1);
    settings->setValue ("studio", 3);
    const auto file = settings->getFile();
    closeAppSettings();
    ASSERT_TRUE (file.deleteFile());
    ASSERT_FALSE (file.exists());

    TolvoAudioProcessor p;

    EXPECT_EQ (p.espIp, "");
    EXPECT_EQ (p.wifiSsid, "");
    EXPECT_EQ (p.brightness.load(), 100);
    EXPECT_EQ (p.lampMode.load(), 0);
    EXPECT_EQ (p.studio.load(), 1);
}

TEST_F (Settings, ValuesAreLimitedOnRead)
{
    struct Case
    {
        const char* key;
        const char* value;
        int brightness, studio, mode;
    };

    const Case cases[] = {
        { "bright", "2", 5, 1, 0 },
        { "bright", "400", 100, 1, 0 },
        { "bright", "abc", 5, 1, 0 },
        { "bright", "55", 55, 1, 0 },
        { "studio", "0", 100, 0, 0 },
        { "studio", "7", 100, 5, 0 },
        { "studio", "-1", 100, 1, 0 },
        { "studio", "4", 100, 4, 0 },
        { "studio", "x", 100, 0, 0 },
        { "lampMode", "3", 100, 1, 0 },
        { "lampMode", "1", 100, 1, 1 },
    };

    for (const auto& c : cases)
    {
        test::ScopedCleanSettings clean;
        appSettings()->setValue (c.key, c.value);

        TolvoAudioProcessor p;
        EXPECT_EQ (p.brightness.load(), c.brightness) << c.key << "=" << c.value;
        EXPECT_EQ (p.studio.load(), c.studio) << c.key << "=" << c.value;
        EXPECT_EQ (p.espPort, 4299 + c.studio) << c.key << "=" << c.value;
        EXPECT_EQ (p.lampMode.load(), c.mode) << c.key << "=" << c.value;
    }
}

TEST_F (Settings, EmptyAddressIsIgnoredButEmptyNetworkNameClears)
{
    TolvoAudioProcessor p;
    p.espIp = "127.0.0.8";
    p.wifiSsid = "Old";

    appSettings()->setValue ("ip", "");
    appSettings()->setValue ("ssid", "");
    p.loadFromDisk();

    EXPECT_EQ (p.espIp, "127.0.0.8");
    EXPECT_EQ (p.wifiSsid, "");
    p.espIp = {};
}

TEST_F (Settings, SaveWritesTheFileAndKeepsOtherKeys)
{
    appSettings()->setValue ("somethingElse", "kept");
    appSettings()->saveIfNeeded();

    TolvoAudioProcessor p;
    p.espIp = "127.0.0.8";
    p.wifiSsid = "Studio Net";
    p.wifiPass = " secret ";
    p.brightness = 42;
    p.lampMode = 1;
    p.studio = 0;
    p.saveToDisk();

    const auto xml = juce::parseXML (appSettings()->getFile());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");

    std::map<juce::String, juce::String> values;

    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
        values[value->getStringAttribute ("name")] = value->getStringAttribute ("val");

    const std::map<juce::String, juce::String> expected {
        { "ip", "127.0.0.8" }, { "ssid", "Studio Net" }, { "bright", "42" },
        { "lampMode", "1" }, { "studio", "0" }, { "somethingElse", "kept" },
    };
    EXPECT_EQ (values, expected);   // and no "pass"

    // Nor anywhere else: a save never writes the credential store.
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_EQ (storedPassword(), "<none>");
    p.espIp = {};
}

TEST_F (Settings, PasswordInAnOldFileMovesToTheCredentialStore)
{
    appSettings()->setValue ("pass", "from-old-version");
    appSettings()->saveIfNeeded();
    ASSERT_TRUE (appSettings()->getFile().loadFileAsString().contains ("from-old-version"));

    TolvoAudioProcessor p;

    // The store is asked first (it holds none) and written in the background; the entry
    // goes at the next tick after that.
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_EQ (storedPassword(), "from-old-version");
    EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::stored);
    EXPECT_EQ (PasswordKeeper::current().password, "from-old-version");
    EXPECT_TRUE (appSettings()->containsKey ("pass"));
    EXPECT_TRUE (p.runTimerTick (test::t0));
    EXPECT_FALSE (appSettings()->containsKey ("pass"));
    EXPECT_FALSE (appSettings()->getFile().loadFileAsString().contains ("from-old-version"));
}

// A new instance does not read the store (that could prompt while the host waits); the
// window asks for the password in the background, and the answer is the stored one.
TEST_F (Settings, TheStoredPasswordIsReadWhenAskedFor)
{
    ASSERT_EQ (CredentialStore::platform().store ("stored-pw"), CredentialStore::Result::ok);
    TolvoAudioProcessor p;
    EXPECT_EQ (p.wifiPass, "");
    EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::notRead);

    PasswordKeeper::requestRead();
    PasswordKeeper::waitUntilIdleForTests();
    const auto known = PasswordKeeper::current();
    EXPECT_EQ (known.knowledge, PasswordKeeper::Knowledge::stored);
    EXPECT_EQ (known.password, "stored-pw");
}

// Test programs name an item of their own, and the fixture that removes the item can only
// ever reach that one: an item under the product's names survives it. (The Secret Service's
// own calls: Linux only.)
#if ! defined (__APPLE__)
TEST_F (Settings, TestProgramsNeverTouchTheProductsItem)
{
    EXPECT_STREQ (CredentialStore::serviceName, "com.korbelin.tolvo-recording-light.test");
    EXPECT_STRNE (CredentialStore::accountName, "studio-wifi-password");

    const SecretSchema schema {
        "com.korbelin.TolvoRecordingLight.Password", SECRET_SCHEMA_NONE,
        { { "service", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
          { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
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
    PasswordKeeper::waitUntilIdleForTests();

    EXPECT_EQ (storedPassword(), "<none>");
    EXPECT_EQ (product (nullptr), "users-own");
}
#endif

TEST_F (Settings, FactoryResetRemovalKeepsTheLampLook)
{
    const auto backup = appSettings()->getFile().getSiblingFile ("Korbelin.settings.bak");

    {
        TolvoAudioProcessor p;
        p.espIp = "127.0.0.8";
        p.wifiSsid = "Studio Net";
        p.brightness = 30;
        p.studio = 4;
        p.saveToDisk();
        p.espIp = {};
    }

    PasswordKeeper::adopt ("pw");
    PasswordKeeper::waitUntilIdleForTests();
    ASSERT_EQ (storedPassword(), "pw");

    // A copy of an unreadable file may hold anything, an old password among it.
    ASSERT_TRUE (backup.replaceWithText ("<PROPERTIES><VALUE name=\"pass\" val=\"old\""));

    removeStoredNetwork();
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_FALSE (backup.exists());
    EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::none);

    const auto* settings = appSettings();
    EXPECT_FALSE (settings->containsKey ("ip"));
    EXPECT_FALSE (settings->containsKey ("ssid"));
    EXPECT_FALSE (settings->containsKey ("pass"));
    EXPECT_EQ (settings->getIntValue ("bright"), 30);
    EXPECT_EQ (settings->getIntValue ("studio"), 4);
    EXPECT_TRUE (settings->containsKey ("lampMode"));
    EXPECT_EQ (storedPassword(), "<none>");

    const auto onDisk = settings->getFile().loadFileAsString();
    EXPECT_FALSE (onDisk.contains ("127.0.0.8"));
    EXPECT_FALSE (onDisk.contains ("Studio Net"));
}

TEST_F (Settings, ASecondInstanceStartsWithWhatTheFirstSaved)
{
    TolvoAudioProcessor first;
    first.espIp = "127.0.0.8";
    first.studio = 2;
    first.saveToDisk();

    TolvoAudioProcessor second;
    EXPECT_EQ (second.espIp, "127.0.0.8");
    EXPECT_EQ (second.studio.load(), 2);
    EXPECT_EQ (second.espPort, 4301);
    first.espIp = {};
    second.espIp = {};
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
    appSettings()->saveIfNeeded();

    TolvoAudioProcessor p;
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_TRUE (p.runTimerTick (test::t0));
    EXPECT_TRUE (appSettings()->containsKey ("pass"));
    EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::unavailable);

    PasswordKeeper::adopt ("typed");
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::unsaved);
    EXPECT_TRUE (PasswordKeeper::current().writeFailed);
    EXPECT_EQ (PasswordKeeper::current().password, "typed");

    p.wifiPass = "typed";
    p.espIp = "127.0.0.8";
    p.saveToDisk();
    EXPECT_EQ (p.wifiPass, "typed");
    EXPECT_FALSE (appSettings()->getFile().loadFileAsString().contains ("typed"));
    p.espIp = {};
}

TEST_F (Settings, UnreadableFileIsKeptBesideBeforeItIsReplaced)
{
    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    backup.deleteFile();

    const juce::String damaged ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"");   // cut short
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (damaged));
    closeAppSettings();

    TolvoAudioProcessor p;
    EXPECT_EQ (p.espIp, "");   // nothing could be read
    p.espIp = "127.0.0.9";
    p.saveToDisk();

    EXPECT_EQ (backup.loadFileAsString(), damaged);
    EXPECT_EQ (appSettings()->getValue ("ip"), "127.0.0.9");
    p.espIp = {};

    // A readable file leaves no copy behind.
    backup.deleteFile();
    closeAppSettings();
    appSettings();
    EXPECT_FALSE (backup.exists());
}

// Files the framework could not open, or not save again, safely: its XML parser would read
// past the text, loop or recurse without end, and its one-line writer (which turns element
// values back into text) would write a null line ending. Each is moved aside unread.
TEST_F (Settings, FilesTheFrameworkCannotTakeAreSetAside)
{
    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    const std::string lamp = "<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/>";

    const std::pair<const char*, std::string> contents[] = {
        { "stray byte", lamp + "\xff" },
        { "instruction inside an element", lamp + "<VALUE name=\"x\"><a><?p?>y</a></VALUE></PROPERTIES>" },
        { "entity that names itself", "<!DOCTYPE a [<!ENTITY &e \"xx&e;\">]>" + lamp + "<VALUE name=\"x\" val=\"&&e;\"/></PROPERTIES>" },
        { "element after text, with elements inside", lamp + "<VALUE name=\"x\"><a>t<b><c/></b></a></VALUE></PROPERTIES>" },
        { "element after text, attributes that wrap",
          lamp + "<VALUE name=\"x\"><a>t<b x=\"" + std::string (70, 'x') + "\" y=\"1\"/></a></VALUE></PROPERTIES>" },
        { "value that would hang the next save", lamp + "<VALUE name=\"x\" val=\"&lt;a&gt;&lt;?p?&gt;y&lt;/a&gt;\"/></PROPERTIES>" },
        { "binary form", std::string ("PROP\x01\0\0\0ip\0" "127.0.0.8\0", 21) },
    };

    for (const auto& [name, bytes] : contents)
    {
        closeAppSettings();
        backup.deleteFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

        TolvoAudioProcessor p;
        EXPECT_EQ (p.espIp, "") << name;

        juce::MemoryBlock kept;
        EXPECT_TRUE (backup.loadFileAsData (kept)) << name;
        EXPECT_EQ (std::string (static_cast<const char*> (kept.getData()), kept.getSize()), bytes) << name;

        // The next save writes a file the next instance reads.
        p.espIp = "127.0.0.9";
        p.saveToDisk();
        closeAppSettings();
        TolvoAudioProcessor next;
        EXPECT_EQ (next.espIp, "127.0.0.9") << name;
        p.espIp = {};
        next.espIp = {};
    }

    // A file with an element value the framework handles is read as it always was.
    closeAppSettings();
    backup.deleteFile();
    ASSERT_TRUE (file.replaceWithText (lamp + "<VALUE name=\"x\"><a>t<b/></a></VALUE></PROPERTIES>"));
    TolvoAudioProcessor p;
    EXPECT_EQ (p.espIp, "127.0.0.8");
    EXPECT_EQ (appSettings()->getValue ("x"), "<a>t<b/></a>");
    EXPECT_FALSE (backup.exists());
    p.espIp = {};
}

// The framework saves a value that parses as XML as an element, and reads back the XML it
// writes for it: a text that would come back different, or hang or crash the framework on
// the way, stays out of the file (the project still holds it).
TEST_F (Settings, TextsThatWouldNotComeBackStayOutOfTheFile)
{
    const std::pair<juce::String, bool> names[] = {
        { "Studio Net", true },
        { "<3 Studio", true },                        // not XML: kept as text
        { "<Studio/>", true },                        // XML that comes back as it is
        { "<Studio  />", false },                     // would come back as "<Studio/>"
        { "<a><?p?>y</a>", false },                   // would hang the save
        { "<a>t<b><c/></b></a>", false },             // would crash the next read
        { juce::String::charToString (0xd800), false },
    };

    for (const auto& [ssid, kept] : names)
    {
        test::ScopedCleanSettings clean;
        appSettings()->setValue ("ssid", "Old Net");

        TolvoAudioProcessor p;
        p.espIp = "127.0.0.8";
        p.wifiSsid = ssid;
        p.saveToDisk();
        closeAppSettings();

        TolvoAudioProcessor next;
        EXPECT_EQ (appSettings()->containsKey ("ssid"), kept) << ssid;
        EXPECT_EQ (next.wifiSsid, kept ? ssid : juce::String()) << ssid;
        EXPECT_EQ (next.espIp, "127.0.0.8") << ssid;
        p.espIp = {};
        next.espIp = {};
    }
}

TEST_F (Settings, ReadOnlyFolderLeavesEverythingWorkingInMemory)
{
    const auto folder = appSettings()->getFile().getParentDirectory();
    TolvoAudioProcessor p;
    p.espIp = "127.0.0.8";
    p.saveToDisk();

    // Root ignores permission bits, so make the folder unusable by putting a file in its place.
    closeAppSettings();
    ASSERT_TRUE (folder.deleteRecursively());
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));

    p.brightness = 35;
    p.saveToDisk();   // fails silently
    EXPECT_EQ (appSettings()->getIntValue ("bright"), 35);
    EXPECT_EQ (p.brightness.load(), 35);

    TolvoAudioProcessor second;
    EXPECT_EQ (second.espIp, "127.0.0.8");   // shared in memory through the process

    closeAppSettings();
    folder.deleteFile();
    p.espIp = {};
    second.espIp = {};
}

//==============================================================================
// The guard bounds how deep elements nest, not how many there are: a file of a thousand
// entries, some of them other programs' XML, survives a save, a restart and a save.
TEST_F (Settings, AThousandEntriesSurviveSaveAndRestart)
{
    std::map<juce::String, juce::String> foreign;

    for (int i = 0; i < 1000; ++i)
    {
        const auto key = "other." + juce::String (i);

        if (i % 3 == 0)
            foreign[key] = "<entry id=\"" + juce::String (i) + "\"><inner x=\"1\"/></entry>";
        else if (i % 3 == 1)
            foreign[key] = "R&D <" + juce::String (i) + "> \"quoted\"";
        else
            foreign[key] = juce::String (i);
    }

    for (const auto& [key, value] : foreign)
        appSettings()->setValue (key, value);

    ASSERT_TRUE (appSettings()->saveIfNeeded());
    closeAppSettings();

    const auto everyEntryIsThere = [&foreign]
    {
        for (const auto& [key, value] : foreign)
            if (appSettings()->getValue (key, "<missing>") != value)
                return testing::AssertionFailure() << key << " = " << appSettings()->getValue (key, "<missing>");

        return testing::AssertionSuccess();
    };

    {
        TolvoAudioProcessor p;
        EXPECT_TRUE (everyEntryIsThere());
        p.espIp = "127.0.0.8";
        p.saveToDisk();
        p.espIp = {};
    }

    closeAppSettings();
    const auto backup = appSettings()->getFile().getSiblingFile ("Korbelin.settings.bak");

    TolvoAudioProcessor restarted;
    EXPECT_FALSE (backup.exists());
    EXPECT_EQ (restarted.espIp, "127.0.0.8");
    EXPECT_TRUE (everyEntryIsThere());
    restarted.brightness = 44;
    restarted.saveToDisk();
    closeAppSettings();
    EXPECT_TRUE (everyEntryIsThere());
    EXPECT_EQ (appSettings()->getIntValue ("bright"), 44);
    restarted.espIp = {};
}

// Nesting is what the parser recurses on: deep files are set aside, however the depth is
// dressed up, and shallow ones of any size are read.
TEST_F (Settings, NestingDepthDecidesWhatIsSetAside)
{
    const auto nested = [] (int depth, const juce::String& open)
    {
        juce::String text ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><VALUE name=\"x\">");

        for (int i = 0; i < depth; ++i)
            text << open;

        return text;   // never closed: the parser recurses before it finds out
    };

    struct Case
    {
        const char* name;
        juce::String text;
        bool setAside;
    };

    juce::String wide ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/>");

    for (int i = 0; i < 400; ++i)
        wide << "<VALUE name=\"k" << i << "\"><a><b/></a></VALUE>";

    wide << "</PROPERTIES>";

    const Case cases[] = {
        { "nested 100 deep", nested (100, "<a>"), true },
        { "nested 100 deep behind a quoted \"/>\"", nested (100, "<a x=\"/>\">"), true },
        { "nested 100 deep behind a quoted '>'", nested (100, "<a x='>' y=\"1\">"), true },
        { "nested 100 deep with a gap after '<'", nested (100, "< a>"), true },
        { "400 entries, 1 200 elements, 4 deep", wide, false },
        { "comment full of '<'", "<PROPERTIES><!--" + juce::String::repeatedString ("<a>", 300)
                                     + "--><VALUE name=\"ip\" val=\"127.0.0.8\"/></PROPERTIES>", false },
    };

    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        closeAppSettings();
        backup.deleteFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (c.text));

        TolvoAudioProcessor p;
        EXPECT_EQ (backup.exists(), c.setAside);
        EXPECT_EQ (p.espIp, c.setAside ? "" : "127.0.0.8");
        p.espIp = {};
    }
}

// A file that cannot be read safely and cannot be moved aside either is never parsed: the
// plug-in works from memory, says so, and leaves the file as it found it.
TEST_F (Settings, AFileThatCannotBeSetAsideIsNotParsed)
{
    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    const juce::String unsafe ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><VALUE name=\"x\"><a><?p?>y</a></VALUE></PROPERTIES>");

    closeAppSettings();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (unsafe));
    backup.deleteRecursively();
    ASSERT_TRUE (backup.getChildFile ("in-the-way").create());   // a folder in the copy's place

    TolvoAudioProcessor p;
    EXPECT_EQ (p.statusText, StatusTexts::settingsInMemory());
    EXPECT_TRUE (settingsInMemoryOnly());
    EXPECT_EQ (p.espIp, "");
    EXPECT_EQ (appSettings()->getFallbackPropertySet(), nullptr);   // no all-users file either

    p.espIp = "127.0.0.9";
    p.saveToDisk();
    EXPECT_EQ (file.loadFileAsString(), unsafe);

    TolvoAudioProcessor second;
    EXPECT_EQ (second.espIp, "127.0.0.9");   // shared in memory through the process

    p.espIp = {};
    second.espIp = {};
    closeAppSettings();
    backup.deleteRecursively();
}

//==============================================================================
namespace
{
    /** One instance with its window on the settings page, a setup address that records
        what is sent, and a fake credential store. */
    struct PasswordFlow
    {
        PasswordFlow()
        {
            p = std::make_unique<TolvoAudioProcessor>();
            setupAddress (*p);
        }

        ~PasswordFlow()
        {
            closeWindow();
            p->espIp = {};
        }

        void setupAddress (TolvoAudioProcessor& processor)
        {
            sockaddr_in local {};
            socklen_t size = sizeof (local);
            ::getsockname (setup.fd, (sockaddr*) &local, &size);
            processor.setupIp = "127.0.0.1";
            processor.setupPort = ntohs (local.sin_port);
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
            ed->ssidEditor.setText ("studio", false);
            ed->passEditor.setText (typed, false);
            ed->sendButton.onClick();
            return lastDetails();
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
            p->searchStartMs = now;    // driven time: the lamp search starts now
            ed->resetPressed (now);
            ed->resetPressed (now + TolvoAudioProcessorEditor::resetConfirmDelayMs + 1);
        }

        /** The host opens a project of an earlier version that carries a password. */
        void restoreOldProject (const juce::String& password)
        {
            juce::XmlElement xml ("TolvoState");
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
            p->espIp = {};
            p.reset();
            closeAppSettings();
            PasswordKeeper::resetForTests();
            p = std::make_unique<TolvoAudioProcessor>();
            setupAddress (*p);
        }

        void settle()
        {
            PasswordKeeper::waitUntilIdleForTests();
            now += 100;
            p->runTimerTick (now);
        }

        test::ScopedFakeStore store;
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
TEST_F (Settings, CredentialStoreFailureTransitions)
{
    struct Case
    {
        const char* name;
        std::function<void (PasswordFlow&)> run;
        std::optional<juce::String> item;     // what the store holds at the end
        std::vector<juce::String> written;    // every store call, in order
        int reads;                            // the settings page reads it once per process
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
              EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::unavailable);
              EXPECT_EQ (f.send (""), "<nothing sent>");
              EXPECT_EQ (f.p->statusText, StatusTexts::passwordUnreadable());
              EXPECT_EQ (f.send ("typed"), "typed");
              f.settle();
              EXPECT_EQ (f.send (""), "typed");   // from now on the empty field means it
          },
          juce::String ("typed"), { "typed" }, 1, false },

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
              EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::unsaved);
              EXPECT_EQ (f.send (""), "old");    // the store said it held none: sent from memory
              f.settle();
              EXPECT_EQ (f.store->item, juce::String ("old"));
              EXPECT_EQ (f.send ("newer"), "newer");
              f.settle();
              EXPECT_FALSE (appSettings()->containsKey ("pass"));
              f.restart();                        // the old entry cannot come back over it
              f.settle();
          },
          juce::String ("newer"), { "old", "old", "newer" }, 1, false },

        { "store down at migration and staying down: the entry stays, tried once",
          [] (PasswordFlow& f)
          {
              f.store->storeAnswer = R::unavailable;
              appSettings()->setValue ("pass", "old");
              f.restart();

              for (int i = 0; i < 50; ++i)
                  f.settle();

              TolvoAudioProcessor another;          // reads the same entry, tries nothing
              f.settle();
              another.espIp = {};
          },
          std::nullopt, { "old" }, 1, true },

        { "old file's password stored at once; the entry goes",
          [] (PasswordFlow& f)
          {
              appSettings()->setValue ("pass", "old");
              f.restart();
              f.settle();
              EXPECT_EQ (f.send (""), "old");
          },
          juce::String ("old"), { "old" }, 1, false },

        { "an empty old entry stores nothing and goes",
          [] (PasswordFlow& f)
          {
              appSettings()->setValue ("pass", "");
              f.restart();
              f.settle();
          },
          std::nullopt, {}, 0, false },

        { "remove fails: the reset says the password is still there, and an empty field sends none",
          [] (PasswordFlow& f)
          {
              f.store->item = "kept";
              f.store->removeAnswer = R::unavailable;
              f.openWindow();
              f.ed->resetPressed (test::t0);
              f.ed->resetPressed (test::t0 + TolvoAudioProcessorEditor::resetConfirmDelayMs + 1);
              f.settle();
              EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::unavailable);
              EXPECT_EQ (f.p->statusText, StatusTexts::passwordStillStored());
              EXPECT_EQ (f.send (""), "<nothing sent>");   // neither the old one nor an empty one
              EXPECT_EQ (f.p->statusText, StatusTexts::passwordKeptAfterReset());

              for (int i = 0; i < 20; ++i)
              {
                  f.p->brightnessPending = true;     // a push and its save
                  f.settle();
              }

              EXPECT_EQ (f.store->removes, 1);
          },
          juce::String ("kept"), {}, 1, false },

        { "two different passwords in a row: the second is stored",
          [] (PasswordFlow& f)
          {
              EXPECT_EQ (f.send ("first"), "first");
              f.settle();
              EXPECT_EQ (f.send ("second"), "second");
              f.settle();
              EXPECT_EQ (f.send (""), "second");
          },
          juce::String ("second"), { "first", "second" }, 1, false },

        { "the second typed while the first is still being stored",
          [] (PasswordFlow& f)
          {
              f.openWindow();                        // the page's one read, done
              f.settle();
              f.store->close();
              f.send ("first");
              ASSERT_TRUE (test::eventually ([&f] { return f.store->someoneWaits(); })) << "the write never reached the store";
              f.send ("second");
              f.send ("second");                     // the same again: no second write
              f.store->reopen();
              f.settle();
          },
          juce::String ("second"), { "first", "second" }, 1, false },

        { "the same password sent again is written again (another process may have changed it)",
          [] (PasswordFlow& f)
          {
              f.send ("same");
              f.settle();
              f.store->item = "changed elsewhere";
              f.send ("same");
              f.settle();
          },
          juce::String ("same"), { "same", "same" }, 1, false },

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
          juce::String ("pw"), { "pw", "pw" }, 1, false },

        { "stored password: the empty field sends it and nothing is written",
          [] (PasswordFlow& f)
          {
              f.store->item = "stored";
              f.openWindow();
              f.settle();
              EXPECT_EQ (f.send (""), "stored");
              EXPECT_EQ (f.p->wifiPass, "stored");
          },
          juce::String ("stored"), {}, 1, false },

        { "nothing stored: the empty field sends an empty password and creates no item",
          [] (PasswordFlow& f)
          {
              f.openWindow();
              f.settle();
              EXPECT_EQ (f.send (""), "");
              f.settle();
          },
          std::nullopt, {}, 1, false },

        { "the read is asked for once per process, whatever it found",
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
              second.espIp = {};
          },
          std::nullopt, {}, 1, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        test::ScopedCleanSettings clean;

        {
            PasswordFlow flow;
            c.run (flow);
            flow.settle();

            EXPECT_EQ (flow.store->item, c.item);
            EXPECT_EQ (flow.store->written, c.written);
            EXPECT_EQ (flow.store->reads, c.reads);
            EXPECT_EQ (appSettings()->containsKey ("pass"), c.passLeftInFile);
        }
    }
}

// Every answer the store can give against every action of the user: what the lamp gets,
// what the window says, what the store holds afterwards. Nothing unknown ever goes out as
// an empty or old password; an open network can always be sent; a password from an old
// project never replaces a stored or typed one; a reset says whether the item went.
TEST_F (Settings, StoreAnswersAgainstUserActions)
{
    const auto storedHint = TolvoAudioProcessorEditor::storedPasswordHint();
    const auto unsavedHint = TolvoAudioProcessorEditor::unsavedPasswordHint();
    const auto openHint = TolvoAudioProcessorEditor::openNetworkHint();
    const std::string nothing = "<nothing sent>";

    const std::function<void (test::FakeStore&)> stores[] = {
        [] (test::FakeStore& f) { f.item = "s"; },                                    // holds s
        [] (test::FakeStore&) {},                                                     // holds none
        [] (test::FakeStore& f) { f.item = "s"; f.locked = true; },                   // locked, prompt dismissed
        [] (test::FakeStore& f) { f.readAnswer = f.storeAnswer = f.removeAnswer = R::unavailable; },   // missing
    };

    const char* storeNames[] = { "holds s", "holds none", "locked, prompt dismissed", "missing" };

    using Run = std::function<std::string (PasswordFlow&)>;

    struct Expected
    {
        std::string lamp;        // the password the lamp got last
        juce::String status;
        juce::String hint;       // what the empty field says afterwards
        std::optional<juce::String> item;
    };

    struct Action
    {
        const char* name;
        Run run;
        Expected expected[4];    // one per store above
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
          [] (PasswordFlow& f) { auto r = f.send ("typed"); f.settle(); return r; },
          { { "typed", sent, storedHint, typed },
            { "typed", sent, storedHint, typed },
            { "typed", notSaved, unsavedHint, s },
            { "typed", notSaved, unsavedHint, none } } },

        { "SEND empty",
          [] (PasswordFlow& f) { auto r = f.send (""); f.settle(); return r; },
          { { "s", sent, storedHint, s },
            { "", openSent, noHint, none },
            { nothing, unreadable, noHint, s },
            { nothing, unreadable, noHint, none } } },

        { "SEND with NO PASSWORD",
          [] (PasswordFlow& f) { auto r = f.sendOpenNetwork(); f.settle(); return r; },
          { { "", openSent, openHint, s },
            { "", openSent, openHint, none },
            { "", openSent, openHint, s },
            { "", openSent, openHint, none } } },

        { "reset",
          [] (PasswordFlow& f) { f.reset(); f.settle(); return f.lastDetails(); },
          { { nothing, resetDone, noHint, none },
            { nothing, resetDone, noHint, none },
            { nothing, stillStored, noHint, s },
            { nothing, stillStored, noHint, none } } },

        { "reset, then SEND empty",
          [] (PasswordFlow& f) { f.reset(); f.settle(); auto r = f.send (""); f.settle(); return r; },
          { { "", openSent, noHint, none },
            { "", openSent, noHint, none },
            { nothing, keptAfterReset, noHint, s },
            { nothing, keptAfterReset, noHint, none } } },

        { "old project, then SEND empty",
          [] (PasswordFlow& f) { f.restoreOldProject ("old"); f.settle(); auto r = f.send (""); f.settle(); return r; },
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
            test::ScopedCleanSettings clean;
            PasswordFlow flow;
            stores[i] (flow.store.fake);
            flow.openWindow();     // the page reads the store once
            flow.settle();

            const auto& want = action.expected[i];
            EXPECT_EQ (action.run (flow), want.lamp);
            EXPECT_EQ (flow.p->statusText, want.status);
            EXPECT_EQ (flow.hint(), want.hint);
            EXPECT_EQ (flow.store->item, want.item);
            EXPECT_FALSE (flow.p->statusText.contains ("typed") || flow.p->statusText.contains ("old"));
        }
    }
}

// The last instance goes while a store call waits (a prompt nobody answers): the removal
// neither waits for the call nor cancels it, and what was queued behind it is still done
// afterwards, on the keeper's own thread, which owns everything it touches.
TEST_F (Settings, RemovingTheLastInstanceNeverWaitsForTheStore)
{
    test::ScopedFakeStore store;
    store->close();

    auto p = std::make_unique<TolvoAudioProcessor>();
    PasswordKeeper::requestRead();                 // waits at the closed gate
    ASSERT_TRUE (test::eventually ([&store] { return store->someoneWaits(); })) << "no call reached the store";

    PasswordKeeper::adopt ("typed");               // queued behind the read

    const auto before = TolvoAudioProcessor::nowMs();
    p.reset();
    const auto tookMs = TolvoAudioProcessor::nowMs() - before;
    std::printf ("[ keeper   ] the last instance went in %.2f ms while a store call waited\n", (double) tookMs);

    EXPECT_TRUE (store->someoneWaits());
    EXPECT_TRUE (PasswordKeeper::callInProgress());
    EXPECT_EQ (store->cancels, 0);

    store->reopen();
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_EQ (store->reads, 1);
    EXPECT_EQ (store->item, juce::String ("typed"));
    EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::stored);

    // A new instance in the same process finds it, and the keeper starts a new thread.
    TolvoAudioProcessor again;
    PasswordKeeper::adopt ("newer");
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_EQ (store->item, juce::String ("newer"));
}

// While a store call waits (an unanswered prompt), the ticks, the window and the state
// calls go on, and the lamp follows the ON switch: counted in ticks, 2 s of them.
TEST_F (Settings, AStoreThatBlocksHoldsNothingUp)
{
    test::ScopedFakeStore store;
    store->close();

    appSettings()->setValue ("pass", "old");
    appSettings()->setValue ("ip", "127.0.0.8");
    appSettings()->saveIfNeeded();
    closeAppSettings();

    test::UdpPeer lamp ("127.0.0.8", 4300);
    ASSERT_TRUE (lamp.bound);

    TolvoAudioProcessor p;                    // the store is asked about the old password, and waits
    ASSERT_TRUE (test::eventually ([&store] { return store->someoneWaits(); })) << "no call reached the store";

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
        ASSERT_TRUE (PasswordKeeper::callInProgress());
    }

    EXPECT_EQ (lamp.drain(), std::vector<std::string> { "REC:1" });
    EXPECT_EQ (ticks, 20);

    // The window paints; SEND with an empty field waits for the answer (the old password
    // may be older than the stored one) and says so.
    EXPECT_TRUE (ed->createComponentSnapshot (ed->getLocalBounds()).isValid());
    ed->ssidEditor.setText ("studio", false);
    ed->sendButton.onClick();
    EXPECT_EQ (p.statusText, StatusTexts::passwordBeingRead());

    // Answered at last (nothing stored): the old password is stored, and its entry leaves
    // the file at the next tick.
    store->reopen();
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_TRUE (appSettings()->containsKey ("pass"));
    EXPECT_TRUE (p.runTimerTick (test::t0 + ticks * 100));
    EXPECT_FALSE (appSettings()->containsKey ("pass"));
    EXPECT_EQ (store->item, juce::String ("old"));
    EXPECT_EQ (store->reads, 1);

    p.editorBeingDeleted (ed.get());
    ed.reset();
    p.espIp = {};
}

// Ten minutes of a lamp announcing itself every 2 s, each announcement saving the settings
// file, with a store that fails: the store is called once (the old file's password), and
// never again.
TEST_F (Settings, TenMinutesOfAnnouncementsCallAFailingStoreAtMostOnce)
{
    for (const bool oldPassword : { true, false })
    {
        SCOPED_TRACE (oldPassword ? "with an old file's password" : "without");
        test::ScopedCleanSettings clean;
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

        PasswordKeeper::waitUntilIdleForTests();
        EXPECT_EQ (announcements, 300);
        EXPECT_EQ (p.espIp, "127.0.0.8");
        EXPECT_EQ (store->calls(), oldPassword ? 1 : 0);
        EXPECT_EQ (appSettings()->containsKey ("pass"), oldPassword);
        p.espIp = {};
    }
}

//==============================================================================
// Run by its own test entry (tests/e2e/locked_keyring_test.sh): a real Secret Service whose
// keyring is not unlocked, on a virtual display, so that storing the password brings up the
// prompter ("choose a password for the new keyring") and waits for an answer nobody gives.
// The lamp is probed, found, and follows the ON switch within a few ticks all the same.
TEST (LockedKeyring, TheLampFollowsWhileThePromptStands)
{
    if (std::getenv ("TOLVO_EXPECT_LOCKED_KEYRING") == nullptr)
        GTEST_SKIP() << "runs only against a locked keyring (ctest entry LockedKeyring)";

    ASSERT_NE (std::getenv ("DISPLAY"), nullptr);
    closeAppSettings();
    PasswordKeeper::useBackendForTests (nullptr);
    TolvoAudioProcessor::lastPingMs() = 0;

    // An old file's password: the plug-in will want to store it, as the measured case did.
    appSettings()->setValue ("pass", "old-password");
    appSettings()->saveIfNeeded();
    closeAppSettings();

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

    const int toFind = tickUntil ([&] { return p->espOnline.load(); }, 30);
    ASSERT_GT (toFind, 0) << "the lamp was not found";
    EXPECT_GE (countOf ("PING"), 1);
    EXPECT_EQ (p->espIp, "192.168.4.1");

    p->manualParam->setValueNotifyingHost (1.0f);
    const int toRec = tickUntil ([&] { return countOf ("REC:1") > 0; }, 5);
    EXPECT_GT (toRec, 0);

    // Hold on long enough that a prompt that gave up on its own would have (without a
    // display it fails in about 0.3 s): the store call is still waiting.
    tickUntil ([] { return false; }, 30);
    EXPECT_TRUE (PasswordKeeper::callInProgress()) << "the prompt did not stand; nothing was shown";

    p->manualParam->setValueNotifyingHost (0.0f);
    const int toOff = tickUntil ([&] { return countOf ("REC:0") > 0; }, 5);
    EXPECT_GT (toOff, 0);
    EXPECT_TRUE (PasswordKeeper::callInProgress());

    // SEND with the field empty still goes out with the password the process holds.
    ed->ssidEditor.setText ("studio", false);
    ed->sendButton.onClick();
    EXPECT_EQ (p->statusText, StatusTexts::detailsSent());

    std::printf ("[ locked   ] construction %lld ms, slowest tick %lld ms, lamp found after %d ticks, "
                 "REC:1 after %d, REC:0 after %d; the store call still waited after %d ticks\n",
                 (long long) constructionMs, (long long) slowestTickMs, toFind, toRec, toOff, ticks);

    p->editorBeingDeleted (ed.get());
    ed.reset();

    // The last instance goes at once; the call that waits stays on the keeper's thread,
    // which owns what it touches.
    const auto closing = TolvoAudioProcessor::nowMs();
    p->espIp = {};
    p.reset();
    const auto closingMs = TolvoAudioProcessor::nowMs() - closing;
    std::printf ("[ locked   ] the last instance went in %lld ms; store call still in progress: %s\n",
                 (long long) closingMs, PasswordKeeper::callInProgress() ? "yes" : "no");
    EXPECT_TRUE (PasswordKeeper::callInProgress());
    EXPECT_LT (closingMs, 2000);
    EXPECT_LT (constructionMs, 500);
    EXPECT_LT (slowestTickMs, 100);

    lamp->stopThread();
    closeAppSettings();
}

//==============================================================================
// A Wi-Fi name that holds XML is checked against the depth it will have in the file (two
// levels down): one that would make the file too deep stays out of it, and whatever is
// saved is read back by the next start instead of being set aside.
TEST_F (Settings, ValueDepthIsCheckedAgainstTheFilesDepth)
{
    const auto nestedValue = [] (int depth)
    {
        return juce::String::repeatedString ("<a>", depth) + "t" + juce::String::repeatedString ("</a>", depth);
    };

    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");

    for (int depth = 62; depth <= 66; ++depth)
    {
        SCOPED_TRACE (depth);
        test::ScopedCleanSettings clean;
        backup.deleteFile();
        const bool fits = depth <= 62;

        {
            TolvoAudioProcessor p;
            p.espIp = "127.0.0.8";
            p.wifiSsid = nestedValue (depth);
            p.saveToDisk();
            EXPECT_EQ (appSettings()->containsKey ("ssid"), fits);
            p.espIp = {};
        }

        closeAppSettings();
        TolvoAudioProcessor next;
        EXPECT_FALSE (backup.exists());                 // the file is never too deep to read
        EXPECT_EQ (next.espIp, "127.0.0.8");
        EXPECT_EQ (next.wifiSsid.isNotEmpty(), fits);
        next.espIp = {};
    }
}

// The settings folder is the user's alone, and so are the file and a copy set aside.
TEST_F (Settings, FileFolderAndCopyAreTheUsersAlone)
{
    const auto modeOf = [] (const juce::File& f)
    {
        struct stat info {};
        return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
    };

    const auto file = appSettings()->getFile();
    closeAppSettings();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ::chmod (file.getParentDirectory().getFullPathName().toRawUTF8(), 0755);
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/></PROPERTIES>"));
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    {
        TolvoAudioProcessor p;
        EXPECT_EQ (modeOf (file), 0600);
        EXPECT_EQ (modeOf (file.getParentDirectory()), 0700);
        p.wifiSsid = "Studio Net";
        p.saveToDisk();                                 // a rewrite keeps it so
        EXPECT_EQ (modeOf (file), 0600);
        p.espIp = {};
    }

    closeAppSettings();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"x\"><a><?p?>y</a></VALUE></PROPERTIES>"));
    TolvoAudioProcessor damaged;
    ASSERT_TRUE (backup.existsAsFile());
    EXPECT_EQ (modeOf (backup), 0600);
    EXPECT_TRUE (damaged.statusText.contains ("Korbelin.settings.bak"));
    EXPECT_EQ (damaged.statusText, StatusTexts::settingsSetAside ("~/.Korbelin/Korbelin.settings.bak"));
    backup.deleteFile();
}

// Once the store holds a password, a copy set aside loses its plaintext "pass"; the rest
// of the copy stays.
TEST_F (Settings, CopySetAsideLosesItsPlaintextPassword)
{
    test::ScopedFakeStore store;
    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    closeAppSettings();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"ssid\" val=\"Kept Net\"/><VALUE name=\"pass\" val=\"plain-old\"/>"
                                       "<VALUE name=\"x\"><a><?p?>y</a></VALUE></PROPERTIES>"));

    TolvoAudioProcessor p;
    ASSERT_TRUE (backup.existsAsFile());
    EXPECT_TRUE (backup.loadFileAsString().contains ("plain-old"));

    p.runTimerTick (test::t0);
    EXPECT_TRUE (backup.loadFileAsString().contains ("plain-old"));    // nothing stored yet

    PasswordKeeper::adopt ("typed");
    PasswordKeeper::waitUntilIdleForTests();
    p.runTimerTick (test::t0 + 100);
    const auto copy = backup.loadFileAsString();
    EXPECT_FALSE (copy.contains ("plain-old"));
    EXPECT_FALSE (copy.contains ("\"pass\""));
    EXPECT_TRUE (copy.contains ("Kept Net"));
    backup.deleteFile();
}

// A settings file that is a link is written through to the file it names; a link to
// nothing writable is never replaced: the settings stay in memory and the page says so.
TEST_F (Settings, LinkedSettingsFileIsWrittenThroughOrRefused)
{
    const auto file = appSettings()->getFile();
    closeAppSettings();
    file.deleteFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    const auto target = file.getParentDirectory().getChildFile ("real-settings.xml");
    ASSERT_TRUE (target.replaceWithText ("<PROPERTIES><VALUE name=\"studio\" val=\"3\"/></PROPERTIES>"));
    ASSERT_TRUE (target.createSymbolicLink (file, true));

    {
        TolvoAudioProcessor p;
        EXPECT_EQ (p.studio.load(), 3);
        p.espIp = "127.0.0.8";
        p.saveToDisk();
        p.espIp = {};
    }

    closeAppSettings();
    EXPECT_TRUE (file.isSymbolicLink());
    EXPECT_TRUE (target.loadFileAsString().contains ("127.0.0.8"));

    // A link to nothing (root may write anything, so no permission bits will do).
    ASSERT_TRUE (target.deleteFile());

    {
        TolvoAudioProcessor p;
        EXPECT_EQ (p.statusText, StatusTexts::settingsSymlinkRefused());
        EXPECT_TRUE (settingsInMemoryOnly());
        p.espIp = "127.0.0.9";
        p.saveToDisk();
        p.espIp = {};
    }

    closeAppSettings();
    EXPECT_TRUE (file.isSymbolicLink());
    EXPECT_FALSE (target.exists());
    file.deleteFile();
    target.deleteFile();
}

// What the page must know about the file survives the restore that follows construction
// ("Searching…" would hide it), and a failed write is told at the next tick.
TEST_F (Settings, SettingsTroubleSurvivesTheRestore)
{
    const auto file = appSettings()->getFile();
    const auto folder = file.getParentDirectory();
    closeAppSettings();
    ASSERT_TRUE (folder.createDirectory());
    file.deleteFile();

    TolvoAudioProcessor p;
    p.espIp = "127.0.0.8";
    juce::MemoryBlock state;
    p.getStateInformation (state);

    // Root ignores permission bits: a file in the folder's place makes the next write fail.
    ASSERT_TRUE (folder.deleteRecursively());
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    p.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (p.statusText, StatusTexts::settingsWriteFailed());
    p.statusText = {};
    p.runTimerTick (test::t0);
    EXPECT_EQ (p.statusText, StatusTexts::settingsWriteFailed());   // shown once by the tick...
    p.statusText = {};
    p.runTimerTick (test::t0 + 100);
    EXPECT_EQ (p.statusText, juce::String());                       // ...not again and again

    ASSERT_TRUE (folder.deleteFile());
    ASSERT_TRUE (folder.createDirectory());
    p.brightness = 40;
    p.saveToDisk();                                                  // works again: the notice goes
    EXPECT_EQ (settingsNotice(), juce::String());
    p.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (p.statusText, StatusTexts::searching());
    p.espIp = {};
}

// The Secret Service exists on Linux only.
#if ! defined (__APPLE__)
//==============================================================================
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
    PasswordKeeper::useBackendForTests (nullptr);
    ASSERT_EQ (CredentialStore::platform().store ("locked-away"), CredentialStore::Result::ok);

    // Lock the collection that holds it; locking needs no prompt, unlocking would.
    GError* error = nullptr;
    auto* service = secret_service_get_sync (SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_EQ (error, nullptr) << error->message;
    auto* collection = secret_collection_for_alias_sync (service, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ (error, nullptr) << error->message;
    ASSERT_NE (collection, nullptr);
    GList* objects = g_list_append (nullptr, collection);
    GList* locked = nullptr;
    secret_service_lock_sync (service, objects, nullptr, &locked, &error);
    ASSERT_EQ (error, nullptr) << error->message;
    EXPECT_EQ (g_list_length (locked), 1u);
    g_list_free_full (locked, g_object_unref);
    g_list_free (objects);
    g_object_unref (collection);
    g_object_unref (service);

    // What a plain lookup says, and what the store's read says.
    GError* lookupError = nullptr;
    const SecretSchema schema {
        "com.korbelin.TolvoRecordingLight.Password", SECRET_SCHEMA_NONE,
        { { "service", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
          { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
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
    p.setupIp = "127.0.0.1";
    p.setupPort = ntohs (local.sin_port);
    auto ed = std::unique_ptr<TolvoAudioProcessorEditor> (dynamic_cast<TolvoAudioProcessorEditor*> (p.createEditor()));
    ed->setPage (true);
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::unavailable);
    EXPECT_EQ (ed->passwordHint(), juce::String());

    ed->ssidEditor.setText ("studio", false);
    ed->sendButton.onClick();

    for (const auto& datagram : setup.drain())
        EXPECT_NE (datagram.rfind ("CFG:", 0), 0u) << "Wi-Fi details went out";

    EXPECT_EQ (p.statusText, StatusTexts::passwordUnreadable());

    p.searchStartMs = test::t0;
    ed->resetPressed (test::t0);
    ed->resetPressed (test::t0 + TolvoAudioProcessorEditor::resetConfirmDelayMs + 1);
    PasswordKeeper::waitUntilIdleForTests();
    p.runTimerTick (test::t0 + 1000);
    EXPECT_EQ (p.statusText, StatusTexts::passwordStillStored());
    EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::unavailable);

    // Still there: a search that does not unlock finds it, locked.
    GHashTable* attributes = secret_attributes_build (&schema, "service", CredentialStore::serviceName,
                                                      "account", CredentialStore::accountName, nullptr);
    GList* items = secret_service_search_sync (nullptr, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref (attributes);
    ASSERT_EQ (error, nullptr) << error->message;
    ASSERT_EQ (g_list_length (items), 1u);
    EXPECT_TRUE (secret_item_get_locked (static_cast<SecretItem*> (items->data)));
    g_list_free_full (items, g_object_unref);

    p.editorBeingDeleted (ed.get());
    ed.reset();
    p.espIp = {};
}
#endif

//==============================================================================
namespace
{
    /** This test program started again as a second host process: it holds one instance
        and follows the commands it reads, one a line, answering "peer: ok" to each. */
    struct PeerProcess
    {
        PeerProcess()
        {
            const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
            args = { exe, "--gtest_filter=SettingsPeer.*" };

            for (char** e = environ; *e != nullptr; ++e)
                env.emplace_back (*e);

            env.emplace_back ("TOLVO_SETTINGS_PEER=1");

            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back (a.data());
            for (auto& e : env)  envp.push_back (e.data());
            argv.push_back (nullptr);
            envp.push_back (nullptr);

            int toChild[2], fromChild[2];
            EXPECT_EQ (::pipe (toChild), 0);
            EXPECT_EQ (::pipe (fromChild), 0);

            pid = ::fork();

            if (pid == 0)
            {
                ::dup2 (toChild[0], 0);
                ::dup2 (fromChild[1], 1);
                ::close (toChild[1]);
                ::close (fromChild[0]);
                ::execve (argv[0], argv.data(), envp.data());
                ::_exit (127);
            }

            ::close (toChild[0]);
            ::close (fromChild[1]);
            commands = ::fdopen (toChild[1], "w");
            answers = ::fdopen (fromChild[0], "r");
        }

        ~PeerProcess()
        {
            ask ("quit");
            std::fclose (commands);
            std::fclose (answers);
            int status = 0;
            ::waitpid (pid, &status, 0);
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the peer process failed";
        }

        /** Sends one command and waits for its answer (bounded by the peer's own end). */
        bool ask (const std::string& command)
        {
            std::fprintf (commands, "%s\n", command.c_str());
            std::fflush (commands);
            char line[512];

            while (std::fgets (line, sizeof (line), answers) != nullptr)
                if (std::strncmp (line, "peer: ok", 8) == 0)
                    return true;

            return false;
        }

        pid_t pid = -1;
        std::vector<std::string> args, env;
        FILE* commands = nullptr;
        FILE* answers = nullptr;
    };

    std::map<juce::String, juce::String> fileValues()
    {
        std::map<juce::String, juce::String> values;
        const auto xml = juce::parseXML (appSettings()->getFile());

        if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
            return { { "<unparseable>", "" } };

        for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
            values[value->getStringAttribute ("name")] = value->getStringAttribute ("val");

        return values;
    }
}

// The other side of TwoHostsShareOneFile: run only as its peer process.
TEST (SettingsPeer, FollowsCommands)
{
    if (std::getenv ("TOLVO_SETTINGS_PEER") == nullptr)
        GTEST_SKIP() << "runs only as the peer process of Settings.TwoHostsShareOneFile";

    PasswordKeeper::useBackendForTests (nullptr);
    auto p = std::make_unique<TolvoAudioProcessor>();
    std::string command;

    while (std::getline (std::cin, command))
    {
        std::istringstream words (command);
        std::string verb, ip;
        int bright = 0;
        words >> verb >> ip >> bright;

        if (verb == "save")
        {
            p->espIp = ip;
            p->wifiSsid = "net-" + juce::String (ip);
            p->brightness = bright;
            p->saveToDisk();
        }
        else if (verb == "resave")
        {
            p->saveToDisk();            // the same values again, from this process's view
        }
        else if (verb == "reset")
        {
            removeStoredNetwork();
            p->espIp = p->setupIp;
        }

        std::printf ("peer: ok %s\n", verb.c_str());
        std::fflush (stdout);

        if (verb == "quit")
            break;
    }

    p->espIp = {};
    p.reset();
}

// Two hosts (this program and a second one started from it, in the same namespace and
// home) save and reset in turn: the file always holds what the last action asked for and
// stays readable; a reset is not undone by the other host's next save of the values it
// had, and a newer lamp address is not overwritten by a stale copy.
TEST_F (Settings, TwoHostsShareOneFile)
{
    closeAppSettings();
    appSettings()->getFile().deleteFile();

    PeerProcess peer;
    TolvoAudioProcessor here;

    const auto doHere = [&here] (const std::string& command)
    {
        std::istringstream words (command);
        std::string verb, ip;
        int bright = 0;
        words >> verb >> ip >> bright;

        if (verb == "save")
        {
            here.espIp = ip;
            here.wifiSsid = "net-" + juce::String (ip);
            here.brightness = bright;
            here.saveToDisk();
        }
        else if (verb == "resave")
        {
            here.saveToDisk();
        }
        else if (verb == "reset")
        {
            removeStoredNetwork();
            here.espIp = here.setupIp;
        }
    };

    struct Step
    {
        bool inPeer;
        std::string command;
        std::optional<juce::String> ip;   // what the file must hold afterwards (nothing: no entry)
        juce::String bright;
    };

    const Step steps[] = {
        { false, "save 127.0.0.11 21", juce::String ("127.0.0.11"), "21" },
        { true,  "save 127.0.0.12 22", juce::String ("127.0.0.12"), "22" },
        { false, "resave",             juce::String ("127.0.0.12"), "22" },   // a stale copy overwrites nothing
        { true,  "reset",              std::nullopt,                "22" },
        { false, "resave",             std::nullopt,                "22" },   // the reset stays
        { false, "resave",             std::nullopt,                "22" },
        { false, "save 127.0.0.13 23", juce::String ("127.0.0.13"), "23" },
        { true,  "save 127.0.0.16 26", juce::String ("127.0.0.16"), "26" },
        { false, "reset",              std::nullopt,                "26" },
        { true,  "resave",             std::nullopt,                "26" },
        { true,  "save 127.0.0.14 24", juce::String ("127.0.0.14"), "24" },
        { false, "save 127.0.0.15 25", juce::String ("127.0.0.15"), "25" },
        { true,  "resave",             juce::String ("127.0.0.15"), "25" },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE ((step.inPeer ? "peer: " : "here: ") + step.command);

        if (step.inPeer)
            ASSERT_TRUE (peer.ask (step.command));
        else
            doHere (step.command);

        const auto values = fileValues();
        ASSERT_EQ (values.count ("<unparseable>"), 0u);
        EXPECT_EQ (values.count ("ip") > 0 ? std::optional<juce::String> (values.at ("ip")) : std::nullopt, step.ip);
        EXPECT_EQ (values.count ("ssid") > 0, step.ip.has_value());
        EXPECT_EQ (values.count ("bright") > 0 ? values.at ("bright") : juce::String(), step.bright);
    }

    here.espIp = {};
}

// Dragging the brightness slider pushes a new value at every tick, and every push saves:
// the file is written at most once a second of the ticks' clock, and the last value is
// written once that second has passed.
TEST_F (Settings, SavesWhileAControlMovesAreCoalesced)
{
    TolvoAudioProcessor p;
    p.espIp = "127.0.0.8";
    const auto file = appSettings()->getFile();

    const auto brightOnDisk = [&file]
    {
        const auto xml = juce::parseXML (file);

        if (xml != nullptr)
            for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
                if (value->getStringAttribute ("name") == "bright")
                    return value->getStringAttribute ("val").getIntValue();

        return -1;
    };

    std::vector<std::int64_t> writesAt;
    int lastSeen = brightOnDisk();

    // Three seconds of a moving slider, one new value per 100 ms tick.
    std::int64_t now = test::t0;

    for (int i = 0; i < 30; ++i, now += 100)
    {
        p.brightness = 40 + i;
        p.brightnessPending = true;
        ASSERT_TRUE (p.runTimerTick (now));

        if (const int onDisk = brightOnDisk(); onDisk != lastSeen)
        {
            writesAt.push_back (now);
            lastSeen = onDisk;
        }
    }

    ASSERT_FALSE (writesAt.empty());
    EXPECT_LE (writesAt.size(), 3u);

    for (size_t i = 1; i < writesAt.size(); ++i)
        EXPECT_GE (writesAt[i] - writesAt[i - 1], 1000);

    EXPECT_EQ (appSettings()->getIntValue ("bright"), 69);   // in memory at once
    EXPECT_NE (brightOnDisk(), 69);

    // The slider rests: the last value reaches the file within a second of ticks.
    for (int i = 0; i < 10 && brightOnDisk() != 69; ++i, now += 100)
        ASSERT_TRUE (p.runTimerTick (now));

    EXPECT_EQ (brightOnDisk(), 69);
    p.espIp = {};
}
