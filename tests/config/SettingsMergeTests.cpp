// What a save writes when several host processes share the settings file: this process's
// changes go over what the file holds now, and nothing else of it.

#include "config/SettingsMerge.h"

#include <gtest/gtest.h>

namespace
{
    using Values = SettingsMerge::Values;

    // "key=value;key=value"
    Values valuesOf (const char* text)
    {
        // The false makes keys case-sensitive, so "IP" and "ip" would be two entries.
        Values values { false };

        // Each pair is cut at its first "=", so a value may itself contain one, and a pair without
        // any becomes a key with an empty value. Empty text gives no pairs, which is how the
        // tables write an empty file.
        for (const auto& pair : juce::StringArray::fromTokens (text, ";", ""))
            if (pair.isNotEmpty())
                values.set (pair.upToFirstOccurrenceOf ("=", false, false), pair.fromFirstOccurrenceOf ("=", false, false));

        return values;
    }

    juce::String describe (const Values& values)
    {
        juce::StringArray pairs;

        for (int i = 0; i < values.size(); ++i)
            pairs.add (values.getAllKeys()[i] + "=" + values.getAllValues()[i]);

        pairs.sort (false);
        return pairs.joinIntoString (";");
    }
}

// A three-way comparison: a key counts as changed here when mine and baseline differ on it, or
// when it is in touched. Those keys take the value in mine, or leave the result when mine lacks
// them; the others follow the base, which the state of the file selects.
TEST (SettingsMerge, ThisProcessesChangesGoOverWhatTheFileHoldsNow)
{
    using SettingsMerge::FileNow;

    struct Case
    {
        const char* name;
        FileNow state;
        const char* fileNow;
        const char* baseline;
        const char* mine;
        // Keys that count as changed here even where mine equals baseline: with "studio" touched,
        // 3 in both still replaces the file's 2.
        std::set<juce::String> touched;
        const char* merged;
    };

    const Case cases[] = {
        { "a change here beside another host's change of another key", FileNow::read, "ip=10.0.4.9;bright=50", "ip=10.0.4.7;bright=50", "ip=10.0.4.7;bright=80", {}, "bright=80;ip=10.0.4.9" },
        { "a stale copy overwrites nothing", FileNow::read, "ip=10.0.4.9", "ip=10.0.4.7", "ip=10.0.4.7", {}, "ip=10.0.4.9" },
        { "another host's reset stays", FileNow::read, "bright=50", "ip=10.0.4.7;ssid=studio;bright=50", "ip=10.0.4.7;ssid=studio;bright=50", {}, "bright=50" },
        { "a key removed here leaves the file", FileNow::read, "ip=10.0.4.9;ssid=studio", "ip=10.0.4.7;ssid=studio", "ssid=studio", {}, "ssid=studio" },
        { "a reset here goes over a newer address", FileNow::read, "ip=10.0.4.9;bright=50", "bright=50", "bright=50", { "ip" }, "bright=50" },
        { "a value asked for again goes over the file when touched", FileNow::read, "studio=2", "studio=3", "studio=3", { "studio" }, "studio=3" },
        { "a newer version's keys and values are kept", FileNow::read, "studio=6;glow=warm", "studio=6;glow=warm", "studio=6;glow=warm;bright=70", {}, "bright=70;glow=warm;studio=6" },
        { "a file set aside: this process's last view is the base", FileNow::setAside, "", "ip=10.0.4.7;ssid=studio;bright=50", "ip=10.0.4.7;ssid=studio;bright=60", {}, "bright=60;ip=10.0.4.7;ssid=studio" },
        { "a file deleted: only what changed here", FileNow::missing, "", "ip=10.0.4.7;bright=50", "ip=10.0.4.7;bright=60", {}, "bright=60" },
        { "nothing changed here: the file as it is", FileNow::read, "ip=10.0.4.9;x=1", "ip=10.0.4.7", "ip=10.0.4.7", {}, "ip=10.0.4.9;x=1" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SettingsMerge::Input input;
        input.state = c.state;
        input.fileNow = valuesOf (c.fileNow);
        input.baseline = valuesOf (c.baseline);
        input.mine = valuesOf (c.mine);
        input.touched = c.touched;

        EXPECT_EQ (describe (SettingsMerge::merge (input).merged), c.merged);
    }
}

TEST (SettingsMerge, WhatWasAskedIsRemembered)
{
    SettingsMerge::Input input;
    input.state = SettingsMerge::FileNow::read;
    input.fileNow = valuesOf ("ip=10.0.4.9;bright=50;ssid=studio");
    input.baseline = valuesOf ("ip=10.0.4.7;bright=50;ssid=studio");
    input.mine = valuesOf ("ip=10.0.4.7;bright=80");
    input.touched = { "lampMode" };

    const auto result = SettingsMerge::merge (input);

    // An empty optional records a removal: ssid is in baseline but not in mine, and lampMode is
    // touched but absent from mine. bright is recorded with its new value, 80.
    const SettingsMerge::Asked expected { { "bright", juce::String ("80") },
                                          { "ssid", std::nullopt },
                                          { "lampMode", std::nullopt } };
    EXPECT_EQ (result.asked, expected);   // the untouched address is no change of this process's
}

TEST (SettingsMerge, AValueAskedForAgainIsNotWrittenOverAnotherHostsChange)
{
    const SettingsMerge::Asked asked { { "ip", juce::String ("10.0.4.7") }, { "ssid", std::nullopt } };

    struct Case
    {
        const char* name;
        const char* key;
        std::optional<juce::String> value;
        const char* mine;
        const char* baseline;
        bool write;
    };

    const Case cases[] = {
        { "asked before, the key as last read (another host moved it)", "ip", juce::String ("10.0.4.7"),
          "ip=10.0.4.9", "ip=10.0.4.9", false },
        { "asked before, changed here since", "ip", juce::String ("10.0.4.7"), "ip=10.0.4.8", "ip=10.0.4.9", true },
        { "a new value", "ip", juce::String ("10.0.4.8"), "ip=10.0.4.9", "ip=10.0.4.9", true },
        { "never asked", "bright", juce::String ("50"), "", "", true },
        { "a removal asked before", "ssid", std::nullopt, "ssid=other", "ssid=other", false },
        { "a removal not asked before", "ip", std::nullopt, "ip=10.0.4.9", "ip=10.0.4.9", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (SettingsMerge::needsWrite (asked, c.key, c.value, valuesOf (c.mine), valuesOf (c.baseline)), c.write);
    }
}

TEST (SettingsMerge, MemoryTakesWhatWasWrittenExceptKeysChangedMeanwhile)
{
    struct Case
    {
        const char* name;
        const char* before;   // this process's values when the write ended
        const char* merged;   // what the file holds now
        // For these keys memory wins over the merged values, including a key's absence; every
        // other key follows merged.
        std::set<juce::String> changedMeanwhile;
        const char* values;                    // what memory holds afterwards
        std::optional<juce::String> askedIp;   // what memory says "ip" was last asked to hold
    };

    const Case cases[] = {
        { "another host's keys arrive", "bright=80", "bright=80;ip=10.0.4.9;glow=warm", {}, "bright=80;glow=warm;ip=10.0.4.9", juce::String ("10.0.4.9") },
        { "a key another host removed goes", "bright=80;ssid=studio", "bright=80", {}, "bright=80", juce::String ("10.0.4.9") },
        { "a key set here meanwhile keeps its value", "ip=10.0.4.5;bright=80", "ip=10.0.4.9;bright=80", { "ip" }, "bright=80;ip=10.0.4.5", juce::String ("10.0.4.5") },
        { "a key added here meanwhile stays", "bright=80;ssid=cafe", "bright=80", { "ssid" }, "bright=80;ssid=cafe", juce::String ("10.0.4.9") },
        { "a key removed here meanwhile stays removed", "bright=80", "ip=10.0.4.9;bright=80", { "ip" }, "bright=80", std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        SettingsMerge::Memory before;
        before.values = valuesOf (c.before);
        // Differs from merged in every row (bright is 80 there), so the baseline check below fails
        // if the old baseline is kept.
        before.baseline = valuesOf ("bright=50");

        // What this process asked before the write, as its latest put() left it.
        for (const auto& key : c.changedMeanwhile)
            before.lastAsked[key] = SettingsMerge::valueIn (before.values, key);

        SettingsMerge::Result written;
        written.merged = valuesOf (c.merged);
        written.asked = { { "ip", juce::String ("10.0.4.9") }, { "bright", juce::String ("80") } };

        const auto after = SettingsMerge::afterWrite (before, written, c.changedMeanwhile);

        EXPECT_EQ (describe (after.values), c.values);
        EXPECT_EQ (describe (after.baseline), describe (written.merged));   // the file's values, whatever waits
        EXPECT_EQ (after.lastAsked.at ("ip"), c.askedIp);
        EXPECT_EQ (after.lastAsked.at ("bright"), juce::String ("80"));
    }
}

TEST (SettingsMerge, KeysArrivingFromTheFileGoAfterThoseHeld)
{
    // The order memory holds is the order the next write puts in the file.
    SettingsMerge::Memory before;
    before.values = valuesOf ("studio=2;bright=80");

    SettingsMerge::Result written;
    written.merged = valuesOf ("ip=10.0.4.9;bright=80;studio=2;glow=warm");

    const auto after = SettingsMerge::afterWrite (before, written, {});

    // Compared without describe(), which would sort. studio and bright keep their places although
    // the file has them the other way round; ip and glow follow in the file's order.
    EXPECT_EQ (after.values.getAllKeys().joinIntoString (";"), "studio;bright;ip;glow");
}
