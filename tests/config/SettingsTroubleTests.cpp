// Settings files that cannot be trusted or written: unreadable, too deep for the parser,
// unmovable, read-only, linked elsewhere, or readable by others, and texts that would not
// come back from the file as they went in.

#include "window/StatusTexts.h"
#include "support/SettingsFixture.h"
#include "config/SettingsText.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <map>

TEST_F (SettingsTrouble, UnreadableFileIsKeptBesideBeforeItIsReplaced)
{
    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    backup.deleteFile();

    const juce::String damaged ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"");   // cut short
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (damaged));
    cleanSettings.close();

    {
        TolvoAudioProcessor p;
        EXPECT_EQ (p.config.espIp, "");   // nothing could be read
        p.config.espIp = "127.0.0.9";
        p.saveToDisk();

        EXPECT_EQ (backup.loadFileAsString(), damaged);
        EXPECT_EQ (appSettings()->getValue ("ip"), "127.0.0.9");
        p.config.espIp = {};
    }

    // A readable file leaves no copy behind.
    backup.deleteFile();
    appSettings();
    EXPECT_FALSE (backup.exists());
}

// Files the framework could not open, or not save again, safely: its XML parser would read
// past the text, loop or recurse without end, and its one-line writer (which turns element
// values back into text) would write a null line ending. Each is moved aside unread.
TEST_F (SettingsTrouble, FilesTheFrameworkCannotTakeAreSetAside)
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
        { "binary form", std::string ("PROP\x01\0\0\0ip\0"
                                      "127.0.0.8\0",
                                      21) },
    };

    for (const auto& [name, bytes] : contents)
    {
        cleanSettings.close();
        backup.deleteFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

        {
            TolvoAudioProcessor p;
            EXPECT_EQ (p.config.espIp, "") << name;

            juce::MemoryBlock kept;
            EXPECT_TRUE (backup.loadFileAsData (kept)) << name;
            EXPECT_EQ (std::string (static_cast<const char*> (kept.getData()), kept.getSize()), bytes) << name;

            // The next save writes a file the next process reads.
            p.config.espIp = "127.0.0.9";
            p.saveToDisk();
            p.config.espIp = {};
        }

        TolvoAudioProcessor next;
        EXPECT_EQ (next.config.espIp, "127.0.0.9") << name;
        next.config.espIp = {};
    }

    // A file with an element value the framework handles is read as it always was.
    cleanSettings.close();
    backup.deleteFile();
    ASSERT_TRUE (file.replaceWithText (lamp + "<VALUE name=\"x\"><a>t<b/></a></VALUE></PROPERTIES>"));
    TolvoAudioProcessor p;
    EXPECT_EQ (p.config.espIp, "127.0.0.8");
    EXPECT_EQ (appSettings()->getValue ("x"), "<a>t<b/></a>");
    EXPECT_FALSE (backup.exists());
    p.config.espIp = {};
}

// The framework saves a value that parses as XML as an element, and reads back the XML it
// writes for it: a text that would come back different, or hang or crash the framework on
// the way, stays out of the file (the project still holds it).
TEST_F (SettingsTrouble, TextsThatWouldNotComeBackStayOutOfTheFile)
{
    const std::pair<juce::String, bool> names[] = {
        { "Studio Net", true },
        { "<3 Studio", true },              // not XML: kept as text
        { "<3 R&B", true },                 // nor this, though it names an entity
        { "<Studio/>", true },              // XML that comes back as it is
        { "<Studio  />", false },           // would come back as "<Studio/>"
        { "<a><?p?>y</a>", false },         // would hang the save
        { "<a>t<b><c/></b></a>", false },   // would crash the next read
        { juce::String::charToString (0xd800), false },
    };

    for (const auto& [ssid, kept] : names)
    {
        cleanSettings.startOver();
        appSettings()->setValue ("ssid", "Old Net");

        {
            TolvoAudioProcessor p;
            p.config.espIp = "127.0.0.8";
            p.config.wifiSsid = ssid;
            p.saveToDisk();
            p.config.espIp = {};
        }

        cleanSettings.close();
        TolvoAudioProcessor next;
        EXPECT_EQ (appSettings()->containsKey ("ssid"), kept) << ssid;
        EXPECT_EQ (next.config.wifiSsid, kept ? ssid : juce::String()) << ssid;
        EXPECT_EQ (next.config.espIp, "127.0.0.8") << ssid;
        next.config.espIp = {};
    }
}

TEST_F (SettingsTrouble, ReadOnlyFolderLeavesEverythingWorkingInMemory)
{
    const auto folder = appSettings()->getFile().getParentDirectory();
    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.8";
    p.saveToDisk();
    ASSERT_TRUE (appSettings()->waitUntilWritten());

    // Root ignores permission bits, so make the folder unusable by putting a file in its place.
    ASSERT_TRUE (folder.deleteRecursively());
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));

    p.config.brightness = 35;
    p.saveToDisk();   // fails silently
    EXPECT_EQ (appSettings()->getIntValue ("bright"), 35);
    EXPECT_EQ (p.config.brightness.load(), 35);

    TolvoAudioProcessor second;
    EXPECT_EQ (second.config.espIp, "127.0.0.8");   // shared in memory through the process

    folder.deleteFile();
    p.config.espIp = {};
    second.config.espIp = {};
}

// The guard bounds how deep elements nest, not how many there are: a file of a thousand
// entries, some of them other programs' XML, survives a save, a restart and a save.
TEST_F (SettingsTrouble, AThousandEntriesSurviveSaveAndRestart)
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

    ASSERT_TRUE (appSettings()->flush());
    cleanSettings.close();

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
        p.config.espIp = "127.0.0.8";
        p.saveToDisk();
        p.config.espIp = {};
    }

    cleanSettings.close();
    const auto backup = appSettings()->getFile().getSiblingFile ("Korbelin.settings.bak");

    {
        TolvoAudioProcessor restarted;
        EXPECT_FALSE (backup.exists());
        EXPECT_EQ (restarted.config.espIp, "127.0.0.8");
        EXPECT_TRUE (everyEntryIsThere());
        restarted.config.brightness = 44;
        restarted.saveToDisk();
        restarted.config.espIp = {};
    }

    cleanSettings.close();
    EXPECT_TRUE (everyEntryIsThere());
    EXPECT_EQ (appSettings()->getIntValue ("bright"), 44);
}

// Nesting is what the parser recurses on: deep files are set aside, however the depth is
// dressed up, and shallow ones of any size are read.
TEST_F (SettingsTrouble, NestingDepthDecidesWhatIsSetAside)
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
        { "comment full of '<'", "<PROPERTIES><!--" + juce::String::repeatedString ("<a>", 300) + "--><VALUE name=\"ip\" val=\"127.0.0.8\"/></PROPERTIES>", false },
    };

    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        cleanSettings.close();
        backup.deleteFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (c.text));

        TolvoAudioProcessor p;
        EXPECT_EQ (backup.exists(), c.setAside);
        EXPECT_EQ (p.config.espIp, c.setAside ? "" : "127.0.0.8");
        p.config.espIp = {};
    }
}

// A file that cannot be read safely and cannot be moved aside either is never parsed: the
// plug-in works from memory, says so, and leaves the file as it found it.
TEST_F (SettingsTrouble, AFileThatCannotBeSetAsideIsNotParsed)
{
    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    const juce::String unsafe ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><VALUE name=\"x\"><a><?p?>y</a></VALUE></PROPERTIES>");

    cleanSettings.close();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (unsafe));
    backup.deleteRecursively();
    ASSERT_TRUE (backup.getChildFile ("in-the-way").create());   // a folder in the copy's place

    TolvoAudioProcessor p;
    EXPECT_EQ (p.board.statusText, StatusTexts::settingsInMemory());
    EXPECT_TRUE (appSettings()->inMemoryOnly());
    EXPECT_EQ (p.config.espIp, "");

    p.config.espIp = "127.0.0.9";
    p.saveToDisk();
    EXPECT_FALSE (appSettings()->waitUntilWritten());
    EXPECT_EQ (file.loadFileAsString(), unsafe);

    TolvoAudioProcessor second;
    EXPECT_EQ (second.config.espIp, "127.0.0.9");   // shared in memory through the process

    p.config.espIp = {};
    second.config.espIp = {};
    backup.deleteRecursively();
}

// A Wi-Fi name that holds XML is checked against the depth it will have in the file (two
// levels down): one that would make the file too deep stays out of it, and whatever is
// saved is read back by the next start instead of being set aside.
TEST_F (SettingsTrouble, ValueDepthIsCheckedAgainstTheFilesDepth)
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
        cleanSettings.startOver();
        backup.deleteFile();
        const bool fits = depth <= 62;

        {
            TolvoAudioProcessor p;
            p.config.espIp = "127.0.0.8";
            p.config.wifiSsid = nestedValue (depth);
            p.saveToDisk();
            EXPECT_EQ (appSettings()->containsKey ("ssid"), fits);
            p.config.espIp = {};
        }

        cleanSettings.close();
        TolvoAudioProcessor next;
        EXPECT_FALSE (backup.exists());   // the file is never too deep to read
        EXPECT_EQ (next.config.espIp, "127.0.0.8");
        EXPECT_EQ (next.config.wifiSsid.isNotEmpty(), fits);
        next.config.espIp = {};
    }
}

// The settings folder is the user's alone, and so are the file and a copy set aside.
TEST_F (SettingsTrouble, FileFolderAndCopyAreTheUsersAlone)
{
    const auto modeOf = [] (const juce::File& f)
    {
        struct stat info
        {
        };
        return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
    };

    const auto file = appSettings()->getFile();
    cleanSettings.close();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ::chmod (file.getParentDirectory().getFullPathName().toRawUTF8(), 0755);
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/></PROPERTIES>"));
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    {
        TolvoAudioProcessor p;
        EXPECT_EQ (modeOf (file), 0600);
        EXPECT_EQ (modeOf (file.getParentDirectory()), 0700);
        p.config.wifiSsid = "Studio Net";
        p.saveToDisk();   // a rewrite keeps it so
        EXPECT_EQ (modeOf (file), 0600);
        p.config.espIp = {};
    }

    cleanSettings.close();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"x\"><a><?p?>y</a></VALUE></PROPERTIES>"));
    TolvoAudioProcessor damaged;
    ASSERT_TRUE (backup.existsAsFile());
    EXPECT_EQ (modeOf (backup), 0600);
    EXPECT_TRUE (damaged.board.statusText.contains ("Korbelin.settings.bak"));
    EXPECT_EQ (damaged.board.statusText, StatusTexts::settingsSetAside ("~/.Korbelin/Korbelin.settings.bak"));
    backup.deleteFile();
}

// Once the store holds a password, a copy set aside loses its plaintext "pass"; the rest
// of the copy stays.
TEST_F (SettingsTrouble, CopySetAsideLosesItsPlaintextPassword)
{
    test::ScopedFakeStore store;
    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");
    cleanSettings.close();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"ssid\" val=\"Kept Net\"/><VALUE name=\"pass\" val=\"plain-old\"/>"
                                       "<VALUE name=\"x\"><a><?p?>y</a></VALUE></PROPERTIES>"));

    TolvoAudioProcessor p;
    ASSERT_TRUE (backup.existsAsFile());
    EXPECT_TRUE (backup.loadFileAsString().contains ("plain-old"));

    p.runTimerTick (test::t0);
    ASSERT_TRUE (appSettings()->waitUntilWritten());
    EXPECT_TRUE (backup.loadFileAsString().contains ("plain-old"));   // nothing stored yet

    test::keeper().adopt ("typed");
    test::keeper().waitUntilIdle();
    p.runTimerTick (test::t0 + 100);
    ASSERT_TRUE (appSettings()->waitUntilWritten());
    const auto copy = backup.loadFileAsString();
    EXPECT_FALSE (copy.contains ("plain-old"));
    EXPECT_FALSE (copy.contains ("\"pass\""));
    EXPECT_TRUE (copy.contains ("Kept Net"));
    backup.deleteFile();
}

// A settings file that is a link is written through to the file it names; a link to
// nothing writable is never replaced: the settings stay in memory and the page says so.
TEST_F (SettingsTrouble, LinkedSettingsFileIsWrittenThroughOrRefused)
{
    const auto file = appSettings()->getFile();
    cleanSettings.close();
    file.deleteFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    const auto target = file.getParentDirectory().getChildFile ("real-settings.xml");
    ASSERT_TRUE (target.replaceWithText ("<PROPERTIES><VALUE name=\"studio\" val=\"3\"/></PROPERTIES>"));
    ASSERT_TRUE (target.createSymbolicLink (file, true));

    {
        TolvoAudioProcessor p;
        EXPECT_EQ (p.config.studio.load(), 3);
        p.config.espIp = "127.0.0.8";
        p.saveToDisk();
        p.config.espIp = {};
    }

    cleanSettings.close();
    EXPECT_TRUE (file.isSymbolicLink());
    EXPECT_TRUE (target.loadFileAsString().contains ("127.0.0.8"));

    // A link to nothing (root may write anything, so no permission bits will do).
    ASSERT_TRUE (target.deleteFile());

    {
        TolvoAudioProcessor p;
        EXPECT_EQ (p.board.statusText, StatusTexts::settingsSymlinkRefused());
        EXPECT_TRUE (appSettings()->inMemoryOnly());
        p.config.espIp = "127.0.0.9";
        p.saveToDisk();
        p.config.espIp = {};
    }

    cleanSettings.close();
    EXPECT_TRUE (file.isSymbolicLink());
    EXPECT_FALSE (target.exists());
    file.deleteFile();
    target.deleteFile();
}

// What the page must know about the file survives the restore that follows construction
// ("Searching…" would hide it), and a failed write is told at the next tick.
TEST_F (SettingsTrouble, SettingsTroubleSurvivesTheRestore)
{
    const auto file = appSettings()->getFile();
    const auto folder = file.getParentDirectory();
    cleanSettings.close();
    ASSERT_TRUE (folder.createDirectory());
    file.deleteFile();

    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.8";
    juce::MemoryBlock state;
    p.getStateInformation (state);

    // Root ignores permission bits: a file in the folder's place makes the next write fail.
    ASSERT_TRUE (folder.deleteRecursively());
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    p.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_FALSE (appSettings()->waitUntilWritten());   // the restore's save, written off the host's thread
    p.runTimerTick (test::t0);
    EXPECT_EQ (p.board.statusText, StatusTexts::settingsWriteFailed());   // told by the restore or this tick...
    p.board.statusText = {};
    p.runTimerTick (test::t0 + 100);
    EXPECT_EQ (p.board.statusText, juce::String());   // ...not again and again

    // A restore while the notice stands shows it rather than "Searching".
    p.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (p.board.statusText, StatusTexts::settingsWriteFailed());

    ASSERT_TRUE (folder.deleteFile());
    ASSERT_TRUE (folder.createDirectory());
    p.config.brightness = 40;
    p.saveToDisk();   // works again: the notice goes
    EXPECT_TRUE (appSettings()->waitUntilWritten());
    EXPECT_EQ (appSettings()->notice(), juce::String());
    p.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (p.board.statusText, StatusTexts::searching());
    p.config.espIp = {};
}

namespace
{
    // What the file on disk holds now, key by key (nothing when it holds no settings).
    std::map<juce::String, juce::String> onDisk()
    {
        juce::MemoryBlock bytes;
        std::map<juce::String, juce::String> values;

        if (appSettings()->getFile().loadFileAsData (bytes))
            if (const auto read = SettingsText::read (bytes.getData(), bytes.getSize()))
                for (int i = 0; i < read->size(); ++i)
                    values[read->getAllKeys()[i]] = read->getAllValues()[i];

        return values;
    }

    std::map<juce::String, juce::String> inMemory()
    {
        std::map<juce::String, juce::String> values;
        const auto& all = appSettings()->getAllProperties();

        for (int i = 0; i < all.size(); ++i)
            values[all.getAllKeys()[i]] = all.getAllValues()[i];

        return values;
    }
}

// Another program leaves the file in a state it cannot be read in while this process runs:
// the next save sets it aside exactly as opening it would have, and writes this process's
// view of it with its change. No key is lost, from the file or from memory. A file with
// one damaged byte is kept, the byte repaired.
TEST_F (SettingsTrouble, AFileThatCannotBeReadAtASaveIsSetAsideAndNoKeyIsLost)
{
    const auto file = appSettings()->getFile();
    const auto backup = file.getSiblingFile ("Korbelin.settings.bak");

    struct Case
    {
        const char* name;
        std::string bytes;
        bool setAside;
    };

    const std::string huge = "<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><!--" + std::string (1 << 20, 'x') + "--></PROPERTIES>";
    const Case cases[] = {
        { "empty", "", true },
        { "another root element", "<SETTINGS><VALUE name=\"ip\" val=\"127.0.0.5\"/></SETTINGS>", true },
        { "no document", "ip=127.0.0.5\n", true },
        { "the binary form", std::string ("PROP\x01\0\0\0ip\0"
                                          "127.0.0.5\0",
                                          21),
          true },
        { "over 1 MiB", huge, true },
        { "a damaged byte",
          "<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><VALUE name=\"ssid\" val=\"Caf\xe9\"/>"
          "<VALUE name=\"studio\" val=\"1\"/><VALUE name=\"lampMode\" val=\"0\"/><VALUE name=\"keep\" val=\"theirs\"/></PROPERTIES>",
          false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        cleanSettings.startOver();
        backup.deleteFile();

        TolvoAudioProcessor p;
        const GuardLock::Held held (configLock);
        p.config.espIp = "127.0.0.8";
        p.config.wifiSsid = "Studio";
        appSettings()->setValue ("keep", "theirs");   // a key of another program's
        p.saveToDisk();
        ASSERT_TRUE (appSettings()->waitUntilWritten());
        ASSERT_EQ (onDisk()["keep"], "theirs");

        {
            // Byte for byte, also an empty file (replaceWithData would delete it).
            file.deleteFile();
            juce::FileOutputStream out (file);
            ASSERT_TRUE (out.openedOk());
            out.write (c.bytes.data(), c.bytes.size());
        }
        const auto noticesBefore = appSettings()->noticeSerial();
        p.config.brightness = 40;
        p.saveToDisk();
        EXPECT_TRUE (appSettings()->waitUntilWritten());

        EXPECT_EQ (backup.existsAsFile(), c.setAside);
        EXPECT_EQ (appSettings()->notice() == StatusTexts::settingsSetAside ("~/" + backup.getRelativePathFrom (juce::File::getSpecialLocation (juce::File::userHomeDirectory))),
                   c.setAside);
        EXPECT_EQ (appSettings()->noticeSerial() > noticesBefore, c.setAside);

        if (c.setAside)
        {
            juce::MemoryBlock kept;
            EXPECT_TRUE (backup.loadFileAsData (kept));
            EXPECT_EQ (kept.getSize(), c.bytes.size());
        }

        const auto ssid = c.setAside ? juce::String ("Studio") : juce::String::fromUTF8 ("Caf\xef\xbf\xbd");

        for (auto values : { onDisk(), inMemory() })
        {
            EXPECT_EQ (values["ip"], "127.0.0.8");
            EXPECT_EQ (values["keep"], "theirs");
            EXPECT_EQ (values["bright"], "40");
            EXPECT_EQ (values["studio"], "1");
            EXPECT_EQ (values["lampMode"], "0");
            EXPECT_EQ (values["ssid"], ssid);   // the other program's, repaired, when kept
        }

        p.config.espIp = {};
    }
}

// A newer version's values that this one reads narrower (studio 6 reads as 5) and keys it
// does not know survive this version's saves, unless the user changes them here.
TEST_F (SettingsTrouble, ANewerVersionsValuesSurviveASave)
{
    const auto file = appSettings()->getFile();
    cleanSettings.close();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><VALUE name=\"studio\" val=\"6\"/>"
                                       "<VALUE name=\"bright\" val=\"150\"/><VALUE name=\"lampMode\" val=\"2\"/>"
                                       "<VALUE name=\"hue\" val=\"red\"/></PROPERTIES>"));

    TolvoAudioProcessor p;
    const GuardLock::Held held (configLock);
    EXPECT_EQ (p.config.studio.load(), 5);
    EXPECT_EQ (p.config.brightness.load(), 100);
    p.config.wifiSsid = "Studio";
    p.saveToDisk();
    ASSERT_TRUE (appSettings()->waitUntilWritten());

    auto values = onDisk();
    EXPECT_EQ (values["studio"], "6");
    EXPECT_EQ (values["bright"], "150");
    EXPECT_EQ (values["lampMode"], "2");
    EXPECT_EQ (values["hue"], "red");
    EXPECT_EQ (values["ssid"], "Studio");

    p.config.studio = 2;   // the user's choice is written
    p.saveToDisk();
    ASSERT_TRUE (appSettings()->waitUntilWritten());
    EXPECT_EQ (onDisk()["studio"], "2");
    EXPECT_EQ (onDisk()["bright"], "150");
    p.config.espIp = {};
}

// A number whose text the framework would not give back as it is (here it reads as XML)
// reads as the number it limits to, but is not kept as the file's own: kept, it would fail
// the check of every write, and no setting would reach the file again.
TEST_F (SettingsTrouble, ANumberThatWouldNotComeBackIsWrittenAfresh)
{
    const auto file = appSettings()->getFile();
    cleanSettings.close();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"bright\" val=\" &lt;VALUE name=\"/>"
                                       "<VALUE name=\"studio\" val=\"2\"/></PROPERTIES>"));

    {
        TolvoAudioProcessor p;
        const GuardLock::Held held (configLock);
        EXPECT_EQ (p.config.brightness.load(), 5);
        p.config.lampMode = 1;
        p.saveToDisk();
        ASSERT_TRUE (appSettings()->waitUntilWritten());
    }

    const auto values = onDisk();
    EXPECT_EQ (values.at ("bright"), "5");
    EXPECT_EQ (values.at ("lampMode"), "1");
    EXPECT_EQ (values.at ("studio"), "2");
}

// Another program's value that the framework reads as XML comes back as the framework
// writes that XML, never as it was: it stays in the file, and does not fail the writes of
// the plug-in's own settings beside it.
TEST_F (SettingsTrouble, AnotherKeysValueReadAsXmlStaysAndLetsTheOthersBeWritten)
{
    const auto file = appSettings()->getFile();
    cleanSettings.close();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"theirs\" val=\"&lt;0\"/>"
                                       "<VALUE name=\"studio\" val=\"2\"/></PROPERTIES>"));

    {
        TolvoAudioProcessor p;
        const GuardLock::Held held (configLock);
        p.config.lampMode = 1;
        p.saveToDisk();
        ASSERT_TRUE (appSettings()->waitUntilWritten());
    }

    auto values = onDisk();
    EXPECT_EQ (values.count ("theirs"), 1u);
    EXPECT_EQ (values["lampMode"], "1");
    EXPECT_EQ (values["studio"], "2");
}

// A write that fails leaves memory as this process saw it: what it took from the file on
// the way is not its own change, and does not overwrite what another host wrote before the
// next write succeeds. The failure is real: a file-size limit the write runs into.
TEST_F (SettingsTrouble, AFailedWriteTakesNothingFromTheFileAsItsOwn)
{
    const auto file = appSettings()->getFile();
    TolvoAudioProcessor p;
    const GuardLock::Held held (configLock);
    p.config.espIp = "127.0.0.8";
    p.config.brightness = 50;
    p.saveToDisk();
    ASSERT_TRUE (appSettings()->waitUntilWritten());
    ASSERT_EQ (onDisk()["bright"], "50");

    const auto anotherHostWrites = [&file] (const char* bright)
    {
        ASSERT_TRUE (file.replaceWithText (juce::String ("<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/>"
                                                         "<VALUE name=\"bright\" val=\"")
                                           + bright + "\"/><VALUE name=\"studio\" val=\"1\"/></PROPERTIES>"));
    };

    anotherHostWrites ("70");

    {
        rlimit before {};
        ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &before), 0);
        const auto oldHandler = ::signal (SIGXFSZ, SIG_IGN);
        rlimit tiny = before;
        tiny.rlim_cur = 64;
        ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &tiny), 0);

        p.config.studio = 3;
        p.saveToDisk();   // reads the other host's 70, then cannot write
        EXPECT_FALSE (appSettings()->waitUntilWritten());

        ::setrlimit (RLIMIT_FSIZE, &before);
        ::signal (SIGXFSZ, oldHandler);
    }

    EXPECT_EQ (appSettings()->notice(), StatusTexts::settingsWriteFailed());
    EXPECT_EQ (onDisk()["bright"], "70");
    EXPECT_EQ (appSettings()->getValue ("bright"), "50");   // this process's view, unchanged

    anotherHostWrites ("90");
    p.saveToDisk();
    EXPECT_TRUE (appSettings()->waitUntilWritten());

    EXPECT_EQ (onDisk()["bright"], "90");   // the other host's newer value stands
    EXPECT_EQ (onDisk()["studio"], "3");    // this process's change is written
    EXPECT_EQ (appSettings()->getValue ("bright"), "90");
    EXPECT_NE (appSettings()->notice(), StatusTexts::settingsWriteFailed());
    p.config.espIp = {};
}

// A file with one damaged byte is read when the settings open, that character repaired, and
// kept in its place (repaired on disk too, so the framework reads what was checked).
TEST_F (SettingsTrouble, ADamagedByteCostsOnlyItsCharacter)
{
    const auto file = appSettings()->getFile();
    cleanSettings.close();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    const std::string bytes = "<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><VALUE name=\"ssid\" val=\"Caf\xe9\"/></PROPERTIES>";
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

    TolvoAudioProcessor p;
    const GuardLock::Held held (configLock);
    EXPECT_EQ (p.config.espIp, "127.0.0.8");
    EXPECT_EQ (p.config.wifiSsid, juce::String::fromUTF8 ("Caf\xef\xbf\xbd"));
    EXPECT_FALSE (file.getSiblingFile ("Korbelin.settings.bak").exists());
    EXPECT_EQ (onDisk()["ssid"], juce::String::fromUTF8 ("Caf\xef\xbf\xbd"));
    p.config.espIp = {};
}
