// The per-user settings file: where it lives, what is read and limited, what a save
// and a factory reset write, and how often a moving control saves.

#include "support/SettingsFixture.h"

#include <map>

TEST_F (SettingsFile, FileLivesInTheUsersHome)
{
    const auto file = appSettings()->getFile();
    EXPECT_EQ (file.getFileName(), "Korbelin.settings");
    EXPECT_TRUE (file.isAChildOf (juce::File::getSpecialLocation (juce::File::userHomeDirectory)));
}

TEST_F (SettingsFile, MissingFileKeepsTheDefaults)
{
    // Values in the shared object first: a processor that got them did not read the missing file.
    auto* settings = appSettings();
    settings->setValue ("ip", "127.0.0.9");
    settings->setValue ("ssid", "Left Over");
    settings->setValue ("bright", 40);
    settings->setValue ("lampMode", 1);
    settings->setValue ("studio", 3);
    const auto file = settings->getFile();
    cleanSettings.close();
    ASSERT_TRUE (file.deleteFile());
    ASSERT_FALSE (file.exists());

    TolvoAudioProcessor p;

    EXPECT_EQ (p.config.espIp, "");
    EXPECT_EQ (p.config.wifiSsid, "");
    EXPECT_EQ (p.config.brightness.load(), 100);
    EXPECT_EQ (p.config.lampMode.load(), 0);
    EXPECT_EQ (p.config.studio.load(), 1);
}

TEST_F (SettingsFile, ValuesAreLimitedOnRead)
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
        cleanSettings.startOver();
        appSettings()->setValue (c.key, c.value);

        TolvoAudioProcessor p;
        EXPECT_EQ (p.config.brightness.load(), c.brightness) << c.key << "=" << c.value;
        EXPECT_EQ (p.config.studio.load(), c.studio) << c.key << "=" << c.value;
        EXPECT_EQ (p.config.espPort, 4299 + c.studio) << c.key << "=" << c.value;
        EXPECT_EQ (p.config.lampMode.load(), c.mode) << c.key << "=" << c.value;
    }
}

TEST_F (SettingsFile, EmptyAddressIsIgnoredButEmptyNetworkNameClears)
{
    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.8";
    p.config.wifiSsid = "Old";

    appSettings()->setValue ("ip", "");
    appSettings()->setValue ("ssid", "");
    p.loadFromDisk();

    EXPECT_EQ (p.config.espIp, "127.0.0.8");
    EXPECT_EQ (p.config.wifiSsid, "");
    p.config.espIp = {};
}

TEST_F (SettingsFile, SaveWritesTheFileAndKeepsOtherKeys)
{
    appSettings()->setValue ("somethingElse", "kept");
    appSettings()->flush();

    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.8";
    p.config.wifiSsid = "Studio Net";
    p.config.wifiPass = " secret ";
    p.config.brightness = 42;
    p.config.lampMode = 1;
    p.config.studio = 0;
    p.saveToDisk();
    ASSERT_TRUE (appSettings()->waitUntilWritten());

    const auto xml = juce::parseXML (appSettings()->getFile());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");

    std::map<juce::String, juce::String> values;

    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
        values[value->getStringAttribute ("name")] = value->getStringAttribute ("val");

    const std::map<juce::String, juce::String> expected {
        { "ip", "127.0.0.8" },
        { "ssid", "Studio Net" },
        { "bright", "42" },
        { "lampMode", "1" },
        { "studio", "0" },
        { "somethingElse", "kept" },
    };
    EXPECT_EQ (values, expected);   // and no "pass"

    // Nor anywhere else: a save never writes the credential store.
    test::keeper().waitUntilIdle();
    EXPECT_EQ (storedPassword(), "<none>");
    p.config.espIp = {};
}

TEST_F (SettingsFile, FactoryResetRemovalKeepsTheLampLook)
{
    const auto backup = appSettings()->getFile().getSiblingFile ("Korbelin.settings.bak");

    {
        TolvoAudioProcessor p;
        p.config.espIp = "127.0.0.8";
        p.config.wifiSsid = "Studio Net";
        p.config.brightness = 30;
        p.config.studio = 4;
        p.saveToDisk();
        p.config.espIp = {};
    }

    test::keeper().adopt ("pw");
    test::keeper().waitUntilIdle();
    ASSERT_EQ (storedPassword(), "pw");

    // A copy of an unreadable file may hold anything, an old password among it.
    ASSERT_TRUE (backup.replaceWithText ("<PROPERTIES><VALUE name=\"pass\" val=\"old\""));

    appSettings()->removeStoredNetwork();
    ASSERT_TRUE (appSettings()->waitUntilWritten());   // the copy goes in the writer's round
    test::keeper().waitUntilIdle();
    EXPECT_FALSE (backup.exists());
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::none);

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

TEST_F (SettingsFile, ASecondInstanceStartsWithWhatTheFirstSaved)
{
    TolvoAudioProcessor first;
    first.config.espIp = "127.0.0.8";
    first.config.studio = 2;
    first.saveToDisk();

    TolvoAudioProcessor second;
    EXPECT_EQ (second.config.espIp, "127.0.0.8");
    EXPECT_EQ (second.config.studio.load(), 2);
    EXPECT_EQ (second.config.espPort, 4301);
    first.config.espIp = {};
    second.config.espIp = {};
}

// Dragging the brightness slider pushes a new value at every tick, and every push saves:
// the file is written at most once a second of the ticks' clock, and the last value is
// written once that second has passed.
TEST_F (SettingsFile, SavesWhileAControlMovesAreCoalesced)
{
    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.8";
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
        p.config.brightness = 40 + i;
        p.config.brightness.pending = true;
        ASSERT_TRUE (p.runTimerTick (now));
        ASSERT_TRUE (appSettings()->waitUntilWritten());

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
    {
        ASSERT_TRUE (p.runTimerTick (now));
        ASSERT_TRUE (appSettings()->waitUntilWritten());
    }

    EXPECT_EQ (brightOnDisk(), 69);
    p.config.espIp = {};
}

TEST_F (SettingsFile, AHostThatExitsWithASaveUnderWayLeavesItWrittenAndNoWriterRunning)
{
    // Many hosts quit by ending the process without deleting their instances: the settings
    // object is still open, a save just asked for is on its way, and the end of the process
    // destroys the framework's own objects (the string pool every XML element takes its
    // name from) while the writer is in the middle of the file. The process's end closes
    // the settings first: the save is in the file, and the process ends cleanly (under
    // AddressSanitizer, a writer left running reports a use after free).
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const auto file = appSettings()->getFile();

    // The host is a process of its own that shares this test's settings folder.
    setenv ("TOLVO_SETTINGS_PEER", "1", 1);

    EXPECT_EXIT (
        {
            // What a host's instance holds, never let go of.
            auto* instance = new juce::SharedResourcePointer<AppSettings>();
            (*instance)->setValue ("bright", 42);
            (*instance)->setValue ("ssid", "Studio Net");
            (*instance)->save();
            std::exit (0);
        },
        ::testing::ExitedWithCode (0), "");
    unsetenv ("TOLVO_SETTINGS_PEER");

    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    std::map<juce::String, juce::String> values;

    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
        values[value->getStringAttribute ("name")] = value->getStringAttribute ("val");

    EXPECT_EQ (values["bright"], "42");
    EXPECT_EQ (values["ssid"], "Studio Net");
}
