#include "TestSupport.h"
#include "PluginEditor.h"

#include <libsecret/secret.h>

#include <functional>
#include <map>
#include <optional>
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
    EXPECT_EQ (p.wifiPass, "from-old-version");

    // The store is written in the background; the entry goes at the next tick after that.
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_EQ (storedPassword(), "from-old-version");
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
    EXPECT_EQ (known.knowledge, PasswordKeeper::Knowledge::known);
    EXPECT_EQ (known.password, "stored-pw");
}

// Test programs name an item of their own, and the fixture that removes the item can only
// ever reach that one: an item under the product's names survives it.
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
// the password stays in memory, and an old file's password is not thrown away.
TEST (SettingsWithoutStore, PasswordStaysInMemoryAndInTheOldFile)
{
    if (storeExpected())
        GTEST_SKIP() << "runs only without a credential store";

    test::ScopedCleanSettings clean;
    appSettings()->setValue ("pass", "only-copy");
    appSettings()->saveIfNeeded();

    TolvoAudioProcessor p;
    EXPECT_EQ (p.wifiPass, "only-copy");
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_TRUE (p.runTimerTick (test::t0));
    EXPECT_TRUE (appSettings()->containsKey ("pass"));
    EXPECT_EQ (PasswordKeeper::current().password, "only-copy");   // still sent from memory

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

            // Only the Wi-Fi details count: the ticks' probes reach the setup address too.
            std::vector<std::string> sent;

            for (auto& datagram : setup.drain())
                if (datagram.rfind ("CFG:", 0) == 0)
                    sent.push_back (datagram);

            if (sent.empty())
                return "<nothing sent>";

            return sent.back().substr (sent.back().find ("PASS:") + 5);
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

// What the store does over a session's changes, one row each: the store is written only
// when the password changed, a failure is not retried, nothing is written for a password
// nobody entered, and an old file's "pass" goes once the store holds it or a newer one.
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

        { "store down at migration, then up: no retry until a newer password is stored",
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
              EXPECT_EQ (f.send (""), "old");    // still sent from memory
              EXPECT_EQ (f.send ("newer"), "newer");
              f.settle();
              EXPECT_FALSE (appSettings()->containsKey ("pass"));
              f.restart();                        // the old entry cannot come back over it
              f.settle();
          },
          juce::String ("newer"), { "old", "newer" }, 0, false },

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
          std::nullopt, { "old" }, 0, true },

        { "old file's password stored at once; the entry goes",
          [] (PasswordFlow& f)
          {
              appSettings()->setValue ("pass", "old");
              f.restart();
              f.settle();
              EXPECT_EQ (f.send (""), "old");
          },
          juce::String ("old"), { "old" }, 0, false },

        { "an empty old entry stores nothing and goes",
          [] (PasswordFlow& f)
          {
              appSettings()->setValue ("pass", "");
              f.restart();
              f.settle();
          },
          std::nullopt, {}, 0, false },

        { "remove fails: forgotten all the same, not retried",
          [] (PasswordFlow& f)
          {
              f.store->item = "kept";
              f.store->removeAnswer = R::unavailable;
              f.openWindow();
              f.ed->resetPressed (test::t0);
              f.ed->resetPressed (test::t0 + TolvoAudioProcessorEditor::resetConfirmDelayMs + 1);
              f.settle();
              EXPECT_EQ (PasswordKeeper::current().knowledge, PasswordKeeper::Knowledge::none);
              EXPECT_EQ (f.send (""), "");            // an open network, as asked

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
              while (! f.store->someoneWaits())
                  std::this_thread::yield();
              f.send ("second");
              f.send ("second");                     // the same again: no second write
              f.store->reopen();
              f.settle();
          },
          juce::String ("second"), { "first", "second" }, 1, false },

        { "the same password sent again is not written again",
          [] (PasswordFlow& f)
          {
              f.send ("same");
              f.settle();
              f.send ("same");
              f.settle();
          },
          juce::String ("same"), { "same" }, 1, false },

        { "a failed write is not retried with the same password",
          [] (PasswordFlow& f)
          {
              f.store->storeAnswer = R::unavailable;
              f.send ("pw");
              f.settle();
              f.store->storeAnswer = R::ok;
              f.send ("pw");
              f.settle();
          },
          std::nullopt, { "pw" }, 1, false },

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

    TolvoAudioProcessor p;                    // the old password's write starts, and waits
    while (! store->someoneWaits())
        std::this_thread::yield();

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

    // The window paints, and SEND goes out with the password the process holds.
    EXPECT_TRUE (ed->createComponentSnapshot (ed->getLocalBounds()).isValid());
    ed->ssidEditor.setText ("studio", false);
    ed->sendButton.onClick();
    EXPECT_EQ (p.statusText, StatusTexts::detailsSent());
    EXPECT_EQ (p.wifiPass, "old");

    // Answered at last: the old entry leaves the file at the next tick.
    store->reopen();
    PasswordKeeper::waitUntilIdleForTests();
    EXPECT_TRUE (appSettings()->containsKey ("pass"));
    EXPECT_TRUE (p.runTimerTick (test::t0 + ticks * 100));
    EXPECT_FALSE (appSettings()->containsKey ("pass"));
    EXPECT_EQ (store->item, juce::String ("old"));
    EXPECT_EQ (store->reads, 0);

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

    // The last instance going cancels the call that waits, and no thread is left behind.
    const auto closing = TolvoAudioProcessor::nowMs();
    p->espIp = {};
    p.reset();
    const auto closingMs = TolvoAudioProcessor::nowMs() - closing;
    std::printf ("[ locked   ] the last instance went in %lld ms; store call still in progress: %s\n",
                 (long long) closingMs, PasswordKeeper::callInProgress() ? "yes" : "no");
    EXPECT_FALSE (PasswordKeeper::callInProgress());
    EXPECT_LT (closingMs, 2000);
    EXPECT_LT (constructionMs, 500);
    EXPECT_LT (slowestTickMs, 100);

    lamp->stopThread();
    closeAppSettings();
}
