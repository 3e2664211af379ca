/*
 * Three-way merge of settings, key by key. merge() starts from what the file holds and lays over
 * it the keys where this process differs from its baseline. Once that result is in the file,
 * afterWrite() folds it into memory, and its new baseline is what the next merge() and
 * needsWrite() compare against.
 */
#include "config/SettingsMerge.h"

namespace SettingsMerge
{
    std::optional<juce::String> valueIn (const Values& values, const juce::String& key)
    {
        // Indexing a missing key gives an empty string, so absence must be told apart from an
        // empty value here.
        if (! values.containsKey (key))
            return std::nullopt;

        return values[key];
    }

    Result merge (const Input& input)
    {
        Result result;

        switch (input.state)
        {
            case FileNow::missing: break;
            case FileNow::read: result.merged = input.fileNow; break;
            case FileNow::setAside: result.merged = input.baseline; break;
        }

        const auto& mine = input.mine;

        for (int i = 0; i < mine.size(); ++i)
        {
            const auto& key = mine.getAllKeys()[i];
            const auto& value = mine.getAllValues()[i];

            // A key absent from the baseline differs even from an empty value, so a new empty
            // setting is still written.
            if (valueIn (input.baseline, key) != value)
            {
                result.merged.set (key, value);
                result.asked[key] = value;
            }
        }

        for (const auto& key : input.baseline.getAllKeys())
        {
            if (! mine.containsKey (key))
            {
                result.merged.remove (juce::StringRef (key));
                result.asked[key] = std::nullopt;
            }
        }

        // Catches what the comparisons miss: with "a" in both baseline and mine but "b" in the
        // file, a touched key still writes "a".
        for (const auto& key : input.touched)
        {
            if (mine.containsKey (key))
                result.merged.set (key, mine[key]);
            else
                result.merged.remove (juce::StringRef (key));

            result.asked[key] = valueIn (mine, key);
        }

        return result;
    }

    Memory afterWrite (Memory memory, const Result& written, const std::set<juce::String>& changedMeanwhile)
    {
        const auto waits = [&changedMeanwhile] (const juce::String& key)
        {
            return changedMeanwhile.count (key) > 0;
        };
        const auto& merged = written.merged;

        // Walks a copy of the keys, since remove() alters the array they come from.
        for (const auto& key : juce::StringArray (memory.values.getAllKeys()))
            if (! merged.containsKey (key) && ! waits (key))
                memory.values.remove (juce::StringRef (key));

        for (int i = 0; i < merged.size(); ++i)
            if (! waits (merged.getAllKeys()[i]))
                memory.values.set (merged.getAllKeys()[i], merged.getAllValues()[i]);

        for (const auto& [key, value] : written.asked)
            if (! waits (key))
                memory.lastAsked[key] = value;

        // Taken whole, waiting keys included: if 1 was written while memory moved on to 2, the
        // next merge() sees the difference and writes 2.
        memory.baseline = merged;
        return memory;
    }

    bool needsWrite (const Asked& lastAsked, const juce::String& key, const std::optional<juce::String>& value,
                     const Values& mine, const Values& baseline)
    {
        // After asking for 5 and then taking in another process's 7, asking for 5 again returns
        // false and 7 stays.
        const auto it = lastAsked.find (key);
        const bool askedBefore = it != lastAsked.end() && it->second == value;
        return ! askedBefore || valueIn (mine, key) != valueIn (baseline, key);
    }
}
