#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>
#include <string>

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
        bytes, or nothing when it could not take them safely (binary forms, markup that is
        not well-formed XML or holds what it could hang or crash on, values it could not
        save again). Bytes it reads nothing from (no markup, another root element) give no
        values. */
    std::optional<juce::StringPairArray> read (const void* data, size_t numBytes);

    /** A settings file larger than this is no settings file: it is set aside unread. */
    constexpr size_t maxFileBytes = 1u << 20;

    struct Document
    {
        /** The values of the file's settings document; nothing when the bytes hold none
            (empty, another root element, binary forms, too large, or anything read()
            refuses): such a file is set aside, never written over. */
        std::optional<juce::StringPairArray> values;

        /** Ill-formed UTF-8 was replaced by U+FFFD, one character per damaged sequence, as
            the project state does; `text` then holds the repaired bytes. */
        bool repaired = false;
        std::string text;
    };

    /** What a settings file holding these bytes gives. */
    Document readDocument (const void* data, size_t numBytes);
}
