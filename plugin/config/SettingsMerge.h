#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <set>

/** What a save writes when several host processes share the settings file: pure
    functions, no files. Each process writes only the keys it changed since it last read
    or wrote the file, over what the file holds at that moment, so a reset in one host is
    not undone by another's next save, and a newer lamp address is not overwritten by a
    stale copy. */
namespace SettingsMerge
{
    using Values = juce::StringPairArray;

    /** What this process asked each key to hold (nothing: removed). */
    using Asked = std::map<juce::String, std::optional<juce::String>>;

    enum class FileNow
    {
        missing,   // no file: nothing to keep
        read,      // its values, as read
        setAside   // it held no settings document and was moved aside: nothing to keep,
                   // and this process's last view of it is the base, so no key is lost
    };

    struct Input
    {
        FileNow state = FileNow::missing;
        Values fileNow { false };         // what the file holds now (when read)
        Values baseline { false };        // what this process last read from or wrote to it
        Values mine { false };            // this process's values now
        std::set<juce::String> touched;   // keys set or removed here since the last write,
                                          // written as held here whatever the file holds
    };

    struct Result
    {
        Values merged { false };   // what the file is to hold
        Asked asked;               // keys this process changed, and to what
    };

    Result merge (const Input& input);

    /** This process's view of the file: its values, what the file held at the last read or
        write, and what it last asked each key to hold. */
    struct Memory
    {
        Values values { false };
        Values baseline { false };
        Asked lastAsked;
    };

    /** What memory becomes once `written` is in the file: what the file holds, other
        processes' keys included, except the keys changed here while it was being written
        (`changedMeanwhile`), which wait for the next write. */
    Memory afterWrite (Memory memory, const Result& written, const std::set<juce::String>& changedMeanwhile);

    /** Whether a value this process asks a key to hold must be written: not when it asked
        for the same before and the key is as it last read it, since another process may
        have changed it since. */
    bool needsWrite (const Asked& lastAsked, const juce::String& key, const std::optional<juce::String>& value,
                     const Values& mine, const Values& baseline);

    std::optional<juce::String> valueIn (const Values& values, const juce::String& key);
}
