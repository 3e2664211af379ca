#pragma once

#include <juce_core/juce_core.h>

#include "config/LampConfig.h"
#include "config/SettingsMerge.h"
#include "common/ThreadSafety.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

// The config folder keeps the lamp configuration across sessions. Two sources hold it: the
// per-user settings file (AppSettings, which SettingsMerge merges with other processes'
// writes and SettingsFileSafety keeps safe on disk) and the host project's state
// (ProjectState); ConfigReader reads either into a LampConfig, and the text of both is
// checked before the framework parses it.

/** The per-user settings file that every instance reads when it is created
    (~/Library/Application Support/Korbelin.settings on macOS, ~/.Korbelin/Korbelin.settings
    on Linux), one per process: instances share it through juce::SharedResourcePointer, and
    the last one to let go closes it.

    Its values live in memory; any thread may read or change them (its own lock, taken
    after configLock and never across file work). Saves are written by a thread of its
    own, so a host thread that saves never waits for the disk or for another process. */
class AppSettings
{
public:
    /** Opens the file: one the framework could not take safely is set aside first. */
    AppSettings();

    /** Writes what is unsaved, waiting a bounded while for another process's write. */
    ~AppSettings();

    /** What the destructor does, and what the end of the process does to a settings object
        still open (a host that exits without deleting its instances): writes what is
        unsaved, then stops the writer, so that no thread of the plug-in is left writing
        while the process ends. Nothing is written after it. */
    void close() TOLVO_EXCLUDES (lock);

    /** close() once the object is out of the set of open ones (AppSettings.cpp). */
    void finishWriting() TOLVO_EXCLUDES (lock);

    //==============================================================================
    // The values in memory.
    juce::String getValue (const juce::String& key, const juce::String& fallback = {}) const TOLVO_EXCLUDES (lock);
    int getIntValue (const juce::String& key, int fallback = 0) const TOLVO_EXCLUDES (lock);
    bool containsKey (const juce::String& key) const TOLVO_EXCLUDES (lock);
    juce::StringPairArray getAllProperties() const TOLVO_EXCLUDES (lock);

    /** Changes a value in memory; the next save writes it. */
    void setValue (const juce::String& key, const juce::var& value) TOLVO_EXCLUDES (lock);
    void removeValue (const juce::String& key) TOLVO_EXCLUDES (lock);

    /** The file the values go to (none when they live in memory only). */
    juce::File getFile() const;

    //==============================================================================
    /** True when the settings file could be neither read safely nor moved aside: it is
        left alone, unparsed, and the settings live in memory for this process. */
    bool inMemoryOnly() const noexcept { return workingFromMemory; }

    /** What the user should know about the file, or nothing: kept in memory only, a
        damaged file set aside (and where), the last write failed. */
    juce::String notice() const TOLVO_EXCLUDES (lock);

    /** Grows with every new notice, so that each instance shows it once. */
    std::uint64_t noticeSerial() const TOLVO_EXCLUDES (lock);

    //==============================================================================
    /** Asks the writer to save what changed (at once outside a tick; within one, at most
        once a second by the tick's clock). Never waits. */
    void save() TOLVO_EXCLUDES (lock);

    /** The timer's tick brackets its work with these (its own clock): saves made inside
        are asked for at most once a second, and one held back is asked for by a later tick. */
    void beginTick (std::int64_t nowMs) TOLVO_EXCLUDES (lock);
    void endTick (std::int64_t nowMs) TOLVO_EXCLUDES (lock);

    /** Asks for a save of everything unsaved and waits until the writer has tried it (or
        the time is up): true when the file holds it. For closing, and for tests. */
    bool flush (int timeoutMs = 2000) TOLVO_EXCLUDES (lock);

    /** Waits until the writer has tried every save asked for so far, asking for none
        itself (or the time is up): true when the last one went into the file. For tests
        and tools that read the file the way another process would. */
    bool waitUntilWritten (int timeoutMs = 2000) TOLVO_EXCLUDES (lock);

    //==============================================================================
    /** Drops an old file's "pass" entry once the credential store holds that password or
        a newer one. Cheap; the timer calls it on every tick. */
    void settleStoredPassword() TOLVO_EXCLUDES (lock);

    /** What the factory reset forgets: the lamp address, the Wi-Fi name, the stored
        password and any copy of an unreadable file. Brightness, mode and studio stay. */
    void removeStoredNetwork() TOLVO_EXCLUDES (lock);

    /** True once a factory reset has been done on this machine (the file remembers it): a
        password an earlier version left behind is older than the reset, and never taken. */
    bool networkWasReset() const TOLVO_EXCLUDES (lock);

    /** Copies the lamp configuration into the settings (written soon). The password is not
        written here: the credential store is written only when the password changes
        (PasswordKeeper). */
    void saveConfig (const LampConfig& config) TOLVO_REQUIRES (configLock) TOLVO_EXCLUDES (lock);

    /** Reads the lamp configuration from the settings; missing keys leave the current
        values. An address that is no lamp's is left out, and config.addressRefusal says
        so. The stored password is not read here: the window asks for it when it needs it. */
    void loadConfig (LampConfig& config) TOLVO_REQUIRES (configLock) TOLVO_EXCLUDES (lock);

private:
    using Values = SettingsMerge::Values;

    enum class WriteOutcome
    {
        saved,
        heldBack,
        failed,
        nothingToDo
    };

    void put (const juce::String& key, const std::optional<juce::String>& value, bool evenIfAskedBefore = false)
        TOLVO_REQUIRES (lock);
    void askForWrite() TOLVO_REQUIRES (lock);
    bool waitForTry (std::uint64_t target, int timeoutMs) TOLVO_REQUIRES (lock);
    void setNotice (const juce::String& text) TOLVO_REQUIRES (lock);
    void settleLegacyPass() TOLVO_EXCLUDES (lock);

    // The writer thread's own work: the file is read and written with the lock let go.
    struct FileWrite
    {
        bool setAside = false;                          // the file held no settings document
        std::optional<SettingsMerge::Result> written;   // what the file holds now, if written
    };

    void writerLoop() TOLVO_EXCLUDES (lock);
    WriteOutcome writeOnce() TOLVO_EXCLUDES (lock);
    std::optional<SettingsMerge::Input> takeUnsaved() TOLVO_EXCLUDES (lock);
    void giveBack (const std::set<juce::String>& keys) TOLVO_EXCLUDES (lock);
    FileWrite mergeIntoFile (SettingsMerge::Input& input) const;
    void adoptWritten (const SettingsMerge::Result& written) TOLVO_EXCLUDES (lock);
    void tellOutcome (const FileWrite& attempt) TOLVO_EXCLUDES (lock);

    // Set once when opened, then only read.
    juce::File file;
    bool throughLink = false;
    bool workingFromMemory = false;

    mutable GuardMutex lock TOLVO_ACQUIRED_AFTER (configLock);

    Values values TOLVO_GUARDED_BY (lock) { false };
    Values baseline TOLVO_GUARDED_BY (lock) { false };        // what the file held at the last read or write
    SettingsMerge::Asked lastAsked TOLVO_GUARDED_BY (lock);   // what this process last asked each key to hold
    std::set<juce::String> touched TOLVO_GUARDED_BY (lock);   // keys changed here since the last write

    juce::String noticeText TOLVO_GUARDED_BY (lock);
    std::uint64_t noticeCount TOLVO_GUARDED_BY (lock) = 0;

    // An old file's "pass" entry, while it waits for the store to hold it.
    std::uint64_t legacyPassTicket TOLVO_GUARDED_BY (lock) = 0;
    bool legacyPassWaiting TOLVO_GUARDED_BY (lock) = false;
    bool backupScrubWanted TOLVO_GUARDED_BY (lock) = false;
    bool backupScrubbed TOLVO_GUARDED_BY (lock) = false;
    bool backupDropWanted TOLVO_GUARDED_BY (lock) = false;   // a factory reset: the copy goes

    // Saves asked for within a tick go at most once a second by the tick's clock.
    std::optional<std::int64_t> tickClockMs TOLVO_GUARDED_BY (lock);
    std::optional<std::int64_t> lastTickWriteMs TOLVO_GUARDED_BY (lock);
    bool tickWriteDeferred TOLVO_GUARDED_BY (lock) = false;

    // Between the callers and the writer thread: each request has a number, and the
    // writer reports the last one it has tried.
    std::uint64_t writesAsked TOLVO_GUARDED_BY (lock) = 0;
    std::uint64_t writesTried TOLVO_GUARDED_BY (lock) = 0;
    bool lastTrySaved TOLVO_GUARDED_BY (lock) = true;
    bool heldBack TOLVO_GUARDED_BY (lock) = false;   // another process holds the file's lock
    bool closing TOLVO_GUARDED_BY (lock) = false;
    std::condition_variable_any wake;
    std::condition_variable_any tried;

    std::thread writer TOLVO_GUARDED_BY (lock);

    JUCE_DECLARE_NON_COPYABLE (AppSettings)
};
