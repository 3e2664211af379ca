#include "TestSupport.h"

namespace
{
    juce::String storedPassword()
    {
        juce::String password;
        return CredentialStore::read (password) == CredentialStore::Result::ok ? password : juce::String ("<none>");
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
    EXPECT_EQ (values, expected);   // and no "pass": the password is in the credential store
    EXPECT_EQ (storedPassword(), " secret ");
    p.espIp = {};
}

TEST_F (Settings, PasswordInAnOldFileMovesToTheCredentialStore)
{
    appSettings()->setValue ("pass", "from-old-version");
    appSettings()->saveIfNeeded();
    ASSERT_TRUE (appSettings()->getFile().loadFileAsString().contains ("from-old-version"));

    TolvoAudioProcessor p;

    EXPECT_EQ (p.wifiPass, "from-old-version");
    EXPECT_EQ (storedPassword(), "from-old-version");
    EXPECT_FALSE (appSettings()->containsKey ("pass"));
    EXPECT_FALSE (appSettings()->getFile().loadFileAsString().contains ("from-old-version"));
}

TEST_F (Settings, NewInstanceReadsThePasswordFromTheStore)
{
    ASSERT_EQ (CredentialStore::store ("stored-pw"), CredentialStore::Result::ok);
    TolvoAudioProcessor p;
    EXPECT_EQ (p.wifiPass, "stored-pw");
}

TEST_F (Settings, FactoryResetRemovalKeepsTheLampLook)
{
    {
        TolvoAudioProcessor p;
        p.espIp = "127.0.0.8";
        p.wifiSsid = "Studio Net";
        p.wifiPass = "pw";
        p.brightness = 30;
        p.studio = 4;
        p.saveToDisk();
        p.espIp = {};
    }

    removeStoredNetwork();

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
    EXPECT_TRUE (appSettings()->containsKey ("pass"));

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
