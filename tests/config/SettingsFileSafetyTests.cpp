// The settings file on disk, without the settings object: its lock, the checked write and
// reading or setting aside a file, each in a folder of the test's own.

#include "config/SettingsFileSafety.h"

#include <gtest/gtest.h>

namespace
{
    struct Folder
    {
        Folder() { folder.createDirectory(); }
        ~Folder() { folder.deleteRecursively(); }

        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("safety", "");
        juce::File file = folder.getChildFile ("Korbelin.settings");
    };

    juce::StringPairArray valuesOf (std::initializer_list<std::pair<const char*, const char*>> pairs)
    {
        juce::StringPairArray values { false };

        for (const auto& [key, value] : pairs)
            values.set (key, value);

        return values;
    }
}

TEST (SettingsFileSafety, TheLockIsNeverWaitedForAndNeverFollowsALink)
{
    using SettingsFileSafety::FileLockScope;
    Folder f;

    {
        const FileLockScope first (f.file);
        EXPECT_TRUE (first.locked);

        // flock belongs to the open file: a second opening in this process finds it held.
        const FileLockScope second (f.file);
        EXPECT_FALSE (second.locked);
        EXPECT_TRUE (second.busy);
    }

    EXPECT_TRUE (FileLockScope (f.file).locked);   // let go with the scope

    // A link put in the lock file's place is not held, and is not a busy lock either: the
    // writer does not wait for it, it fails the write.
    const auto lockFile = f.folder.getChildFile ("Korbelin.settings.lock");
    const auto elsewhere = f.folder.getChildFile ("elsewhere");
    ASSERT_TRUE (lockFile.deleteFile());
    ASSERT_TRUE (elsewhere.createSymbolicLink (lockFile, true));

    const FileLockScope throughLink (f.file);
    EXPECT_FALSE (throughLink.locked);
    EXPECT_FALSE (throughLink.busy);
    EXPECT_FALSE (elsewhere.exists());
}

TEST (SettingsFileSafety, AFileIsReadOrSetAsideWithItsBytesKept)
{
    using SettingsFileSafety::FileState;

    struct Case
    {
        const char* name;
        std::optional<std::string> bytes;   // nothing: no file
        FileState state;
    };

    const Case cases[] = {
        { "no file", std::nullopt, FileState::missing },
        { "empty", std::string(), FileState::setAside },
        { "not XML", std::string ("ip=10.0.4.7\n"), FileState::setAside },
        { "another program's XML", std::string ("<settings><ip>10.0.4.7</ip></settings>"), FileState::setAside },
        { "cut short", std::string ("<?xml version=\"1.0\"?>\n<PROPERTIES>\n  <VALUE name=\"ip\" val=\"10.0"),
          FileState::setAside },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Folder f;

        if (c.bytes.has_value())
        {
            juce::FileOutputStream out (f.file);   // replaceWithData() would delete an empty one
            ASSERT_TRUE (out.openedOk() && out.write (c.bytes->data(), c.bytes->size()));
        }

        juce::StringPairArray read { false };
        EXPECT_EQ (SettingsFileSafety::readOrSetAside (f.file, read, false), c.state);
        EXPECT_EQ (read.size(), 0);
        EXPECT_FALSE (f.file.exists());

        if (c.state == FileState::setAside)
        {
            juce::MemoryBlock kept;
            ASSERT_TRUE (SettingsFileSafety::backupOf (f.file).loadFileAsData (kept));
            EXPECT_EQ (std::string (static_cast<const char*> (kept.getData()), kept.getSize()), *c.bytes);
        }
    }
}

TEST (SettingsFileSafety, ACheckedWriteComesBackOrLeavesTheFileAlone)
{
    Folder f;
    const auto values = valuesOf ({ { "ip", "10.0.4.7" }, { "ssid", "Studio Net" }, { "bright", "42" } });
    ASSERT_TRUE (SettingsFileSafety::writeChecked (f.file, values));

    juce::StringPairArray read { false };
    ASSERT_EQ (SettingsFileSafety::readOrSetAside (f.file, read, false), SettingsFileSafety::FileState::read);
    EXPECT_EQ (read, values);
    EXPECT_FALSE (f.folder.getChildFile ("Korbelin.settings.new").exists());

    // Something that cannot be replaced in the file's place: the write fails, what stands
    // there is untouched and nothing half-written is left beside it.
    Folder g;
    ASSERT_TRUE (g.file.createDirectory());
    ASSERT_TRUE (g.file.getChildFile ("inside").replaceWithText ("x"));
    EXPECT_FALSE (SettingsFileSafety::writeChecked (g.file, values));
    EXPECT_EQ (g.file.getChildFile ("inside").loadFileAsString(), "x");
    EXPECT_FALSE (g.folder.getChildFile ("Korbelin.settings.new").exists());
}
