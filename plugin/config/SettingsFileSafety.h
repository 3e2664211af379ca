#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <optional>

/** The settings file on disk, kept safe: which file is written (a link is written through),
    its lock against other processes, reading it or setting aside one the framework cannot
    take safely, and a write that is read back before it replaces the file. No values held.
    Hand-written: the lock must never wait and never follow a link put in its place. */
namespace SettingsFileSafety
{
    /** The framework's settings options for the file, its own delayed save turned off. */
    juce::PropertiesFile::Options options();

    /** Where a file the framework could not take safely is moved aside to. */
    juce::File backupOf (const juce::File& file);

    /** Makes the file (and its folder, when it is the plug-in's own) the user's alone. */
    void restrictAccess (const juce::File& file, bool ownFolder);

    /** The file the settings are written to. A settings file that is a link is written
        through (to the file it names); one that names nothing writable is refused, and the
        settings live in memory, rather than replaced by a plain file without a word. */
    std::optional<juce::File> fileToUse (bool& throughLink);

    /** The settings file's own lock: a lock file beside it, in the plug-in's own folder (for
        the user alone), taken with flock. Never waited for: a save that finds it held by
        another process is tried again shortly. A lock file that cannot be opened (a link put
        in its place, a folder that cannot be written) is not held: the file is not written
        then either. */
    struct FileLockScope
    {
        explicit FileLockScope (const juce::File& settingsFile);
        ~FileLockScope();

        FileLockScope (const FileLockScope&) = delete;
        FileLockScope& operator= (const FileLockScope&) = delete;

        int fd = -1;
        bool locked = false;
        bool busy = false;   // another process holds it
    };

    enum class FileState
    {
        missing,
        read,        // its settings document, as read
        setAside,    // it held none, and was moved aside
        unreadable   // it could not be read, or not moved aside: it must not be written over
    };

    struct Opened
    {
        std::optional<juce::File> file;   // nothing: a link that names nothing writable
        bool throughLink = false;
        FileState state = FileState::unreadable;
        juce::StringPairArray values { false };
    };

    /** Chooses the file (fileToUse()) and reads it under its lock, so that two hosts starting
        together never move each other's fresh file aside; damaged bytes are repaired in it. */
    Opened open();

    /** A file that holds no settings document the framework can take safely (damaged,
        edited by hand or in another encoding, written by something else, empty, too large)
        is moved aside, whether it is met when the settings are opened or at a save: it is
        never parsed by the framework, and never written over. One with damaged bytes is
        kept, those bytes repaired. */
    FileState readOrSetAside (const juce::File& file, juce::StringPairArray& values, bool keepRepairedText);

    /** Writes the values beside the file in the framework's own form, reads them back, and
        only then puts them in the file's place: a write that stops short (a full disk, a
        file-size limit) is reported by the framework as a success, and would have replaced
        the file with a piece of it. */
    bool writeChecked (const juce::File& file, const juce::StringPairArray& values);

    /** A copy set aside may carry an old plaintext "pass". Once the store holds a password,
        that copy is only a risk: its entries go, whatever else the copy holds stays. */
    void scrubBackup (const juce::File& backup);
}
