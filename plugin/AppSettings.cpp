#include "AppSettings.h"
#include "LampProtocol.h"
#include "ConfigLimits.h"
#include "OldPasswords.h"
#include "PasswordKeeper.h"
#include "SettingsText.h"
#include "StatusTexts.h"

#include <algorithm>
#include <map>
#include <set>
#include <optional>
#include <string>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/file.h>
 #include <sys/stat.h>
 #include <unistd.h>

 #include <cerrno>
 #include <cstdlib>
#endif

namespace
{
    juce::PropertiesFile::Options settingsOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "Korbelin";
        options.filenameSuffix = "settings";
        options.osxLibrarySubFolder = "Application Support";

        // Every write goes through saveSettings(), which merges with what other processes
        // wrote: the framework's own delayed save would write this process's copy whole.
        options.millisecondsBeforeSaving = -1;
        return options;
    }

    // The user's file alone: the framework's application-properties object would also
    // open an all-users file as its fallback, past every check below.
    std::unique_ptr<juce::PropertiesFile> settingsObject;
    bool workingFromMemory = false;

    // The ticket of an old file's "pass" entry, while the entry waits for the store.
    std::uint64_t legacyPassTicket = 0;
    bool legacyPassWaiting = false;

    // What the user should know about the file; the serial grows with every new notice.
    juce::String noticeText;
    std::uint64_t noticeSerial = 0;

    void setNotice (const juce::String& text)
    {
        noticeText = text;
        ++noticeSerial;
    }

    juce::String shownPath (const juce::File& file)
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        return file.isAChildOf (home) ? "~/" + file.getRelativePathFrom (home) : file.getFullPathName();
    }

    // Remembers that this machine forgot its network: its value is when.
    constexpr const char* resetKey = "networkReset";

    juce::File backupOf (const juce::File& file)
    {
        return file.getSiblingFile (file.getFileName() + ".bak");
    }

    // Every save comes through here: the mode is read first and changed only when it is
    // not already the one wanted.
#if ! JUCE_WINDOWS
    void setMode (const juce::File& item, bool directory, mode_t mode)
    {
        struct stat info = {};
        const auto* path = item.getFullPathName().toRawUTF8();

        if (::stat (path, &info) == 0 && S_ISDIR (info.st_mode) == directory && (info.st_mode & 07777) != mode)
            ::chmod (path, mode);
    }
#endif

    // The file may hold a Wi-Fi name, and an old one a password: for the user's eyes only.
    // The folder too, when it is the plug-in's own (on macOS it is the user's Application
    // Support folder, which is not ours to change).
    void restrictAccess (const juce::File& file, bool ownFolder)
    {
#if ! JUCE_WINDOWS
        setMode (file, false, S_IRUSR | S_IWUSR);

 #if ! JUCE_MAC
        if (ownFolder)
            setMode (file.getParentDirectory(), true, S_IRWXU);
 #endif
#endif
        juce::ignoreUnused (file, ownFolder);
    }

    void noteSetAside (const juce::File& file)
    {
        restrictAccess (backupOf (file), false);
        setNotice (StatusTexts::settingsSetAside (shownPath (backupOf (file))));
    }

    // The file the settings are written to. A settings file that is a link is written
    // through (to the file it names); one that names nothing writable is refused, and the
    // settings live in memory, rather than replaced by a plain file without a word.
    std::optional<juce::File> fileToUse (bool& throughLink)
    {
        const auto file = settingsOptions().getDefaultFile();
        throughLink = file.isSymbolicLink();

        if (! throughLink)
            return file;

#if ! JUCE_WINDOWS
        if (char* resolved = ::realpath (file.getFullPathName().toRawUTF8(), nullptr))
        {
            const juce::File target (juce::String::fromUTF8 (resolved));
            std::free (resolved);

            if (target.existsAsFile() && target.hasWriteAccess() && target.getParentDirectory().hasWriteAccess())
                return target;
        }
#endif

        return std::nullopt;
    }

    bool settingsThroughLink = false;
}

namespace
{
    // A file that exists but cannot be read would be replaced, with whatever it held, by
    // the next save: keep a copy beside it first. False when no copy could be made.
    bool keepUnreadableFile (juce::PropertiesFile& settings)
    {
        const auto file = settings.getFile();

        if (settings.isValidFile() || ! file.existsAsFile())
            return true;

        if (! file.copyFileTo (backupOf (file)))
            return false;

        noteSetAside (file);
        return true;
    }

    enum class FileState
    {
        missing,
        read,        // its settings document, as read
        setAside,    // it held none, and was moved aside
        unreadable   // it could not be read, or not moved aside: it must not be written over
    };

    // A file that holds no settings document the framework can take safely (damaged,
    // edited by hand or in another encoding, written by something else, empty, too large)
    // is moved aside, and the user told, whether it is met when the settings are opened or
    // at a save: it is never parsed by the framework, and never written over. One with
    // damaged bytes is kept, those bytes repaired.
    FileState readOrSetAside (const juce::File& file, juce::StringPairArray& values, bool keepRepairedText)
    {
        if (! file.existsAsFile())
            return FileState::missing;

        std::optional<SettingsText::Document> document;

        if ((size_t) file.getSize() <= SettingsText::maxFileBytes)
        {
            juce::MemoryBlock bytes;

            if (! file.loadFileAsData (bytes))
                return FileState::unreadable;

            document = SettingsText::readDocument (bytes.getData(), bytes.getSize());
        }

        if (document.has_value() && document->values.has_value())
        {
            // The framework reads the file itself when it opens it: it must find the repair.
            if (document->repaired && keepRepairedText && ! file.replaceWithData (document->text.data(), document->text.size()))
                return FileState::unreadable;

            values = *document->values;
            return FileState::read;
        }

        if (! file.moveFileTo (backupOf (file)))
            return FileState::unreadable;

        noteSetAside (file);
        return FileState::setAside;
    }

    // Before the framework opens the file. False when a file it must not parse is still there.
    bool setAsideIfUnsafe (const juce::File& file)
    {
        juce::StringPairArray ignored;
        return readOrSetAside (file, ignored, true) != FileState::unreadable;
    }

    //==============================================================================
    // Several host processes share the file. Each writes only the keys it changed since it
    // last read or wrote the file, over what the file holds at that moment, under a lock
    // all of them take: a reset in one host is not undone by another's next save, and a
    // newer lamp address is not overwritten by a stale copy.
    juce::StringPairArray baseline { false };

    // What this process last asked each key to hold (nothing: removed). A value it asks
    // for again is not written again over what another process changed since.
    std::map<juce::String, std::optional<juce::String>> lastPut;

    // Keys this process has set or removed since its last write: they are written as this
    // process holds them, whatever the file holds now.
    std::set<juce::String> touched;

    std::optional<juce::String> valueIn (const juce::StringPairArray& values, const juce::String& key)
    {
        if (! values.containsKey (key))
            return std::nullopt;

        return values[key];
    }

    void put (juce::PropertiesFile& settings, const juce::String& key, const std::optional<juce::String>& value,
              bool evenIfAskedBefore = false)
    {
        const auto it = lastPut.find (key);
        const bool askedBefore = it != lastPut.end() && it->second == value;
        const bool untouchedHere = valueIn (settings.getAllProperties(), key) == valueIn (baseline, key);

        if (askedBefore && untouchedHere && ! evenIfAskedBefore)
            return;

        touched.insert (key);

        if (evenIfAskedBefore)
            settings.setNeedsToBeSaved (true);

        lastPut[key] = value;

        if (value.has_value())
            settings.setValue (key, *value);
        else
            settings.removeValue (key);
    }

    // The settings file's own lock: a lock file beside it, in the plug-in's own folder (for
    // the user alone), taken with flock. Never waited for: the message thread only tries
    // it, and a save that finds it held is written at a later tick. A lock file that cannot
    // be opened (a link put in its place, a folder that cannot be written) is not held: the
    // file is not written then either.
    struct FileLockScope
    {
        explicit FileLockScope (const juce::File& settingsFile)
        {
#if ! JUCE_WINDOWS
            const auto path = settingsFile.getSiblingFile (settingsFile.getFileName() + ".lock").getFullPathName();
            fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);

            if (fd >= 0)
            {
                locked = ::flock (fd, LOCK_EX | LOCK_NB) == 0;
                busy = ! locked && errno == EWOULDBLOCK;
            }
#else
            juce::ignoreUnused (settingsFile);
            locked = true;
#endif
        }

        ~FileLockScope()
        {
#if ! JUCE_WINDOWS
            if (fd >= 0)
                ::close (fd);   // lets go of the lock
#endif
        }

        FileLockScope (const FileLockScope&) = delete;
        FileLockScope& operator= (const FileLockScope&) = delete;

        int fd = -1;
        bool locked = false;
        bool busy = false;   // another process holds it
    };

    // A save found the lock held by another process: written at a later tick.
    bool saveHeldBack = false;

    // Writes the values beside the file in the framework's own form, reads them back, and
    // only then puts them in the file's place: a write that stops short (a full disk, a
    // file-size limit) is reported by the framework as a success, and would have replaced
    // the file with a piece of it.
    bool writeChecked (const juce::File& file, const juce::StringPairArray& values)
    {
        const auto fresh = file.getSiblingFile (file.getFileName() + ".new");
        fresh.deleteFile();
        bool written = false;

        {
            juce::PropertiesFile writer (fresh, settingsOptions());

            for (int i = 0; i < values.size(); ++i)
                writer.setValue (values.getAllKeys()[i], values.getAllValues()[i]);

            written = writer.save();
            writer.setNeedsToBeSaved (false);
        }

        juce::MemoryBlock bytes;

        if (written && fresh.loadFileAsData (bytes))
        {
            const auto check = SettingsText::readDocument (bytes.getData(), bytes.getSize());
            written = check.values.has_value() && ! check.repaired && *check.values == values;
        }
        else
        {
            written = false;
        }

        if (written)
        {
            restrictAccess (fresh, false);
            written = fresh.moveFileTo (file);
        }

        if (! written)
            fresh.deleteFile();

        return written;
    }

    bool writeMerged (juce::PropertiesFile& settings)
    {
        const FileLockScope interProcess (settings.getFile());
        saveHeldBack = interProcess.busy;

        if (! interProcess.locked)
            return false;

        // What the file holds now. A file set aside held nothing to keep: this process's
        // last view of it is the base, so no key is lost from the file or from memory.
        juce::StringPairArray merged (false);

        switch (readOrSetAside (settings.getFile(), merged, false))
        {
            case FileState::missing: break;
            case FileState::read: break;
            case FileState::setAside: merged = baseline; break;
            case FileState::unreadable: return false;
        }

        const auto mine = settings.getAllProperties();
        std::map<juce::String, std::optional<juce::String>> asked;

        for (int i = 0; i < mine.size(); ++i)
        {
            const auto& key = mine.getAllKeys()[i];

            if (! baseline.containsKey (key) || baseline[key] != mine.getAllValues()[i])
            {
                merged.set (key, mine.getAllValues()[i]);
                asked[key] = mine.getAllValues()[i];   // changed here, not through put()
            }
        }

        for (const auto& key : baseline.getAllKeys())
        {
            if (! mine.containsKey (key))
            {
                merged.remove (juce::StringRef (key));
                asked[key] = std::nullopt;
            }
        }

        for (const auto& key : touched)
        {
            if (mine.containsKey (key))
                merged.set (key, mine[key]);
            else
                merged.remove (juce::StringRef (key));
        }

        // Memory stays this process's own view until the write went through: nothing it
        // only took from the file may count as its own change at the next save.
        if (! writeChecked (settings.getFile(), merged))
            return false;

        // The copy in memory becomes what the file holds, other processes' keys included.
        for (const auto& key : juce::StringArray (mine.getAllKeys()))
            if (! merged.containsKey (key))
                settings.removeValue (key);

        for (int i = 0; i < merged.size(); ++i)
            settings.setValue (merged.getAllKeys()[i], merged.getAllValues()[i]);

        settings.setNeedsToBeSaved (false);

        for (const auto& [key, value] : asked)
            lastPut[key] = value;

        baseline = merged;
        touched.clear();
        return true;
    }

    // Every save of the file goes through here: a failure (a full disk, a read-only home)
    // is told once, and a later success takes the notice back.
    bool saveSettings (juce::PropertiesFile& settings)
    {
        if (workingFromMemory)
            return false;

        saveHeldBack = false;
        const bool saved = ! settings.needsToBeSaved() || writeMerged (settings);

        if (saveHeldBack)
            return false;   // not a failure: another process is writing, and this save waits its turn

        if (saved)
            restrictAccess (settings.getFile(), ! settingsThroughLink);

        if (! saved && noticeText != StatusTexts::settingsWriteFailed())
            setNotice (StatusTexts::settingsWriteFailed());
        else if (saved && noticeText == StatusTexts::settingsWriteFailed())
            noticeText = {};

        return saved;
    }

    // Nothing is read from disk and nothing written: the values live in this process only.
    std::unique_ptr<juce::PropertiesFile> inMemorySettings()
    {
        auto options = settingsOptions();
        options.doNotSave = true;
        return std::make_unique<juce::PropertiesFile> (juce::File(), options);
    }

    // An old file's "pass" leaves it once the store holds that password or a newer one.
    // A copy set aside may carry an old plaintext "pass". Once the store holds a password,
    // that copy is only a risk: its entries go, whatever else the copy holds stays.
    bool backupScrubbed = false;

    void scrubBackup (const juce::File& settingsFile)
    {
        backupScrubbed = true;
        const auto backup = backupOf (settingsFile);

        if (! backup.existsAsFile())
            return;

        juce::MemoryBlock bytes;

        if (! backup.loadFileAsData (bytes))
            return;

        std::string text (static_cast<const char*> (bytes.getData()), bytes.getSize());
        bool changed = false;

        // The copy may be damaged: cut the entries out of the text as it stands.
        for (auto at = text.find ("name=\"pass\""); at != std::string::npos; at = text.find ("name=\"pass\""))
        {
            const auto start = text.rfind ("<", at);
            const auto closedAtOnce = text.find ("/>", at);
            const auto closedLater = text.find ("</VALUE>", at);
            auto end = std::min (closedAtOnce == std::string::npos ? text.size() : closedAtOnce + 2,
                                 closedLater == std::string::npos ? text.size() : closedLater + 8);

            text.erase (start == std::string::npos ? 0 : start, end - (start == std::string::npos ? 0 : start));
            changed = true;
        }

        if (changed && backup.replaceWithData (text.data(), text.size()))
            restrictAccess (backup, false);
    }

    void settleLegacyPass (juce::PropertiesFile& settings)
    {
        if (! legacyPassWaiting || ! PasswordKeeper::isSettled (legacyPassTicket))
            return;

        legacyPassWaiting = false;
        put (settings, "pass", std::nullopt);
        saveSettings (settings);
    }
}

juce::PropertiesFile* appSettings()
{
    if (settingsObject == nullptr)
    {
        // Two hosts starting together must not move each other's fresh file aside. The
        // lock lives in the file's folder, which the framework would create at the first
        // save anyway.
        const auto file = fileToUse (settingsThroughLink);

        if (file.has_value() && ! file->getParentDirectory().isDirectory())
            file->getParentDirectory().createDirectory();

        const FileLockScope interProcess (file.value_or (juce::File()));
        workingFromMemory = ! file.has_value() || ! setAsideIfUnsafe (*file);

        if (! workingFromMemory)
        {
            settingsObject = std::make_unique<juce::PropertiesFile> (*file, settingsOptions());
            workingFromMemory = ! keepUnreadableFile (*settingsObject);
            restrictAccess (*file, ! settingsThroughLink);
        }

        if (workingFromMemory)
        {
            settingsObject = inMemorySettings();
            setNotice (file.has_value() ? StatusTexts::settingsInMemory() : StatusTexts::settingsSymlinkRefused());
        }

        baseline = settingsObject->getAllProperties();
        lastPut.clear();
        touched.clear();

        for (int i = 0; i < baseline.size(); ++i)
            lastPut[baseline.getAllKeys()[i]] = baseline.getAllValues()[i];
    }

    return settingsObject.get();
}

bool settingsInMemoryOnly()
{
    appSettings();
    return workingFromMemory;
}

namespace
{
    // Saves made during a timer tick (a lamp reply, a push of a control the user moves) are
    // written at most once a second by the tick's clock; the last one is written by a later
    // tick or when the settings close. Saves outside a tick (a restore) are written at once.
    constexpr std::int64_t minTickWriteGapMs = 1000;
    std::optional<std::int64_t> tickClockMs;
    std::optional<std::int64_t> lastTickWriteMs;
    bool tickWriteDeferred = false;

    bool mayWriteNow()
    {
        if (! tickClockMs.has_value() || ! lastTickWriteMs.has_value())
            return true;

        // A clock that went back (another instance's clock) holds nothing back.
        const auto gap = *tickClockMs - *lastTickWriteMs;
        return gap < 0 || gap >= minTickWriteGapMs;
    }

    void saveSoon (juce::PropertiesFile& settings)
    {
        if (! settings.needsToBeSaved() && touched.empty())
            return;

        if (! mayWriteNow())
        {
            tickWriteDeferred = true;
            return;
        }

        if (tickClockMs.has_value())
            lastTickWriteMs = tickClockMs;

        tickWriteDeferred = false;
        saveSettings (settings);

        if (saveHeldBack)
            tickWriteDeferred = true;
    }
}

void beginSettingsTick (std::int64_t nowMs)
{
    tickClockMs = nowMs;
}

void endSettingsTick (std::int64_t nowMs)
{
    tickClockMs = nowMs;

    if (tickWriteDeferred && settingsObject != nullptr)
        saveSoon (*settingsObject);

    tickClockMs.reset();
}

juce::String settingsNotice()
{
    appSettings();
    return noticeText;
}

std::uint64_t settingsNoticeSerial()
{
    return noticeSerial;
}

void closeAppSettings()
{
    if (settingsObject != nullptr)
    {
        // The last instance is leaving: no later tick will write what is unsaved. Another
        // process's write takes milliseconds; this waits for it a bounded while.
        for (int attempt = 0; attempt < 20 && (! saveSettings (*settingsObject) && saveHeldBack); ++attempt)
            juce::Thread::sleep (50);

        settingsObject->setNeedsToBeSaved (false);   // never the framework's whole-copy write
    }

    noticeText = {};
    backupScrubbed = false;
    tickWriteDeferred = false;
    lastTickWriteMs.reset();
    settingsObject.reset();
    workingFromMemory = false;
    legacyPassWaiting = false;
}

void settleStoredPassword()
{
    if (legacyPassWaiting)
        settleLegacyPass (*appSettings());

    if (! backupScrubbed && ! workingFromMemory && settingsObject != nullptr
        && PasswordKeeper::current().knowledge == PasswordKeeper::Knowledge::stored)
        scrubBackup (settingsObject->getFile());
}

void removeStoredNetwork()
{
    auto* settings = appSettings();
    // The user asked for it: removed whatever another process wrote meanwhile.
    for (const char* key : { "ip", "ssid", "pass" })
        put (*settings, key, std::nullopt, true);
    put (*settings, resetKey, juce::Time::getCurrentTime().toISO8601 (true), true);
    legacyPassWaiting = false;
    PasswordKeeper::forget();
    saveSettings (*settings);

    // What was set aside as unreadable may hold anything, an old password among it.
    backupOf (settings->getFile() == juce::File() ? settingsOptions().getDefaultFile() : settings->getFile()).deleteFile();
}

bool networkWasReset()
{
    return appSettings()->containsKey (resetKey);
}

void saveConfig (const LampConfig& config)
{
    auto* settings = appSettings();

    // A text that would not come back as it is stays out of the file (the project keeps it).
    const auto setText = [settings] (const char* key, const juce::String& value)
    {
        if (SettingsText::comesBackUnchanged (value))
            put (*settings, key, value);
        else
            put (*settings, key, std::nullopt);
    };

    setText ("ip", config.espIp);
    setText ("ssid", config.wifiSsid);
    // A number is written only when it changed: what the file holds may be wider than this
    // version reads (a newer version's studio 6 reads as 5 here), and stays unless the
    // user changed it.
    const auto setNumber = [settings] (const char* key, int value, int (*limit) (int))
    {
        if (settings->containsKey (key) && limit (settings->getIntValue (key)) == value)
            return;

        put (*settings, key, juce::String (value));
    };

    setNumber ("bright", config.brightness.load(), ConfigLimits::brightness);
    setNumber ("lampMode", config.lampMode.load(), ConfigLimits::lampMode);
    setNumber ("studio", config.studio.load(), ConfigLimits::studio);

    // The password is not written here: a save follows every reply and announcement, and
    // the store is written only when the password changes (PasswordKeeper).
    settleLegacyPass (*settings);
    saveSoon (*settings);
}

void loadConfig (LampConfig& config)
{
    auto* settings = appSettings();

    if (settings->containsKey ("ip"))
    {
        const auto ip = settings->getValue ("ip");

        // Only a plain IPv4 address of one host: the file may have been edited by hand.
        if (LampProtocol::isLampAddress (ip))
            config.espIp = ip;
        else if (ip.isNotEmpty())
            config.addressRefusal = StatusTexts::settingsAddressIgnored();
    }

    if (settings->containsKey ("ssid"))
        config.wifiSsid = settings->getValue ("ssid");

    if (settings->containsKey ("pass"))
    {
        // Earlier versions kept the password in the file, beside its network's name. It may
        // be older than the stored one or one typed in this process: it goes to the
        // credential store, in the background, only when the store holds none, and the
        // entry stays until the store holds it or a newer one, so nothing is lost. A damaged
        // one can be nobody's password and is only a plaintext risk: it leaves the file at once.
        const auto old = settings->getValue ("pass");
        const auto itsNetwork = settings->getValue ("ssid");

        if (OldPasswords::judge (old, itsNetwork, itsNetwork, false) == OldPasswords::Verdict::adopt)
        {
            legacyPassTicket = PasswordKeeper::offerOld (old);
            legacyPassWaiting = true;
            settleLegacyPass (*settings);
        }
        else
        {
            legacyPassWaiting = false;
            put (*settings, "pass", std::nullopt);
            saveSoon (*settings);
        }
    }

    // Otherwise the stored password is not read here: that would put a store call, and
    // perhaps a prompt, on the path of creating an instance or restoring a project. The
    // window asks for it when it needs it.

    if (settings->containsKey ("bright"))
        config.brightness.store (ConfigLimits::brightness (settings->getIntValue ("bright")));

    if (settings->containsKey ("studio"))
        config.studio.store (ConfigLimits::studio (settings->getIntValue ("studio")));

    if (settings->containsKey ("lampMode"))
        config.lampMode.store (ConfigLimits::lampMode (settings->getIntValue ("lampMode")));
}
