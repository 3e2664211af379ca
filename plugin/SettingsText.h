#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

/** The settings file's text as the framework's settings object reads and writes it, and
    what of it the framework can take safely: pure functions, no files. */
namespace SettingsText
{
    /** Whether the framework can save this value, and read back what it saved, without
        hanging or crashing. */
    bool isSafeToSave (const juce::String& value);

    /** Whether a value comes back from the file as it was saved: one that parses as XML
        comes back as the framework writes that XML. */
    bool comesBackUnchanged (const juce::String& value);

    /** The keys and values the framework's settings object reads from a file holding these
        bytes, or nothing when it could not take them safely (binary forms, text it could
        hang or crash on, values it could not save again). Bytes it reads nothing from
        give no values. */
    std::optional<juce::StringPairArray> read (const void* data, size_t numBytes);
}
