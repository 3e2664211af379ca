#include "config/AppSettings.h"
#include "protocol/ConfigLimits.h"
#include "protocol/LampProtocol.h"
#include "credentials/OldPasswords.h"
#include "credentials/PasswordKeeper.h"
#include "config/SettingsText.h"
#include "window/StatusTexts.h"
#include "protocol/LampTimings.h"

#include <juce_data_structures/juce_data_structures.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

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

    // The settings file's own lock: a lock file beside it, in the plug-in's own folder (for
    // the user alone), taken with flock. Never waited for: a save that finds it held by
    // another process is tried again shortly. A lock file that cannot be opened (a link put
    // in its place, a folder that cannot be written) is not held: the file is not written
    // then either.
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

    enum class FileState
    {
        missing,
        read,        // its settings document, as read
        setAside,    // it held none, and was moved aside
        unreadable   // it could not be read, or not moved aside: it must not be written over
    };

    // A file that holds no settings document the framework can take safely (damaged,
    // edited by hand or in another encoding, written by something else, empty, too large)
    // is moved aside, whether it is met when the settings are opened or at a save: it is
    // never parsed by the framework, and never written over. One with damaged bytes is
    // kept, those bytes repaired.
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
            if (document->repaired && keepRepairedText && ! file.replaceWithData (document->text.data(), document->text.size()))
                return FileState::unreadable;

            values = *document->values;
            return FileState::read;
        }

        if (! file.moveFileTo (backupOf (file)))
            return FileState::unreadable;

        restrictAccess (backupOf (file), false);
        return FileState::setAside;
    }

    // Whether the values read back are those written. A text the framework reads as XML
    // (another program's value, or a damaged one) comes back as the framework writes that
    // XML: such a value is checked for being there, not for being the same, or it would fail
    // the check of every write after it, and no setting would reach the file again.
    bool cameBack (const juce::StringPairArray& written, const juce::StringPairArray& read)
    {
        if (read.size() != written.size())
            return false;

        for (int i = 0; i < written.size(); ++i)
        {
            const auto& key = written.getAllKeys()[i];
            const auto& value = written.getAllValues()[i];

            if (! read.containsKey (key) || (read[key] != value && SettingsText::comesBackUnchanged (value)))
                return false;
        }

        return true;
    }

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
            written = check.values.has_value() && ! check.repaired && cameBack (values, *check.values);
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

    // A copy set aside may carry an old plaintext "pass". Once the store holds a password,
    // that copy is only a risk: its entries go, whatever else the copy holds stays.
    void scrubBackup (const juce::File& backup)
    {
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

    // A save that found the file's lock held by another process is tried again after this.
    constexpr auto heldBackRetry = std::chrono::milliseconds (50);

    // The settings objects still open. A host that exits without deleting its instances
    // leaves one open, whose writer would go on writing while the end of the process
    // destroys the framework's own objects under it (its string pool, its random source):
    // the process's end closes them first. Never destroyed, so that end finds it whole.
    struct OpenSettings
    {
        std::mutex mutex;
        std::set<AppSettings*> open;
    };

    OpenSettings& openSettings()
    {
        static auto* o = new OpenSettings();
        return *o;
    }

    void closeAtProcessEnd()
    {
        const std::lock_guard<std::mutex> held (openSettings().mutex);

        for (auto* settings : std::exchange (openSettings().open, {}))
            settings->finishWriting();
    }

    // The end of a process destroys static objects and runs exit handlers in the reverse of
    // the order they came: what the writer reaches of the framework is made here first, so
    // that the handler registered after it runs before any of it is gone.
    void endBeforeTheFramework()
    {
        static const bool registered = []
        {
            const juce::XmlElement pooled ("PROPERTIES");
            juce::ignoreUnused (pooled, juce::Random::getSystemRandom().nextInt());
            return std::atexit (closeAtProcessEnd) == 0;
        }();
        juce::ignoreUnused (registered);
    }
}

//==============================================================================
AppSettings::AppSettings()
{
    // Two hosts starting together must not move each other's fresh file aside. The lock
    // lives in the file's folder, which the first save would create anyway.
    const auto chosen = fileToUse (throughLink);

    if (chosen.has_value() && ! chosen->getParentDirectory().isDirectory())
        chosen->getParentDirectory().createDirectory();

    Values read { false };
    auto state = FileState::unreadable;

    if (chosen.has_value())
    {
        const FileLockScope interProcess (*chosen);
        state = readOrSetAside (*chosen, read, true);
    }

    workingFromMemory = state == FileState::unreadable;

    if (! workingFromMemory)
    {
        file = *chosen;
        restrictAccess (file, ! throughLink);
    }

    {
        const GuardMutex::Held held (lock);

        if (state == FileState::setAside)
            setNotice (StatusTexts::settingsSetAside (shownPath (backupOf (file))));
        else if (workingFromMemory)
            setNotice (chosen.has_value() ? StatusTexts::settingsInMemory() : StatusTexts::settingsSymlinkRefused());

        values = read;
        baseline = read;

        for (int i = 0; i < read.size(); ++i)
            lastAsked[read.getAllKeys()[i]] = read.getAllValues()[i];
    }

    // The set of open objects is taken before the values' lock, never after it (close()).
    endBeforeTheFramework();
    const std::lock_guard<std::mutex> open (openSettings().mutex);
    openSettings().open.insert (this);
}

AppSettings::~AppSettings()
{
    close();
}

void AppSettings::close()
{
    // Held throughout, so that the end of the process and a last instance leaving never
    // close one object at the same time.
    const std::lock_guard<std::mutex> held (openSettings().mutex);

    if (openSettings().open.erase (this) > 0)
        finishWriting();
}

void AppSettings::finishWriting()
{
    // No later tick will write what is unsaved. Another process's write takes
    // milliseconds; this waits for it a bounded while.
    flush (1000);

    std::thread finished;

    {
        const GuardMutex::Held held (lock);
        closing = true;
        finished = std::move (writer);
    }

    wake.notify_all();

    if (finished.joinable())
        finished.join();
}

//==============================================================================
juce::String AppSettings::getValue (const juce::String& key, const juce::String& fallback) const
{
    const GuardMutex::Held held (lock);
    return values.containsKey (key) ? values[key] : fallback;
}

int AppSettings::getIntValue (const juce::String& key, int fallback) const
{
    const GuardMutex::Held held (lock);
    return values.containsKey (key) ? values[key].getIntValue() : fallback;
}

bool AppSettings::containsKey (const juce::String& key) const
{
    const GuardMutex::Held held (lock);
    return values.containsKey (key);
}

juce::StringPairArray AppSettings::getAllProperties() const
{
    const GuardMutex::Held held (lock);
    return values;
}

void AppSettings::setValue (const juce::String& key, const juce::var& value)
{
    const GuardMutex::Held held (lock);
    put (key, value.toString(), true);
}

void AppSettings::removeValue (const juce::String& key)
{
    const GuardMutex::Held held (lock);
    put (key, std::nullopt, true);
}

juce::File AppSettings::getFile() const
{
    return file;
}

juce::String AppSettings::notice() const
{
    const GuardMutex::Held held (lock);
    return noticeText;
}

std::uint64_t AppSettings::noticeSerial() const
{
    const GuardMutex::Held held (lock);
    return noticeCount;
}

void AppSettings::setNotice (const juce::String& text)
{
    noticeText = text;
    ++noticeCount;
}

void AppSettings::put (const juce::String& key, const std::optional<juce::String>& value, bool evenIfAskedBefore)
{
    if (! evenIfAskedBefore && ! SettingsMerge::needsWrite (lastAsked, key, value, values, baseline))
        return;

    touched.insert (key);
    lastAsked[key] = value;

    if (value.has_value())
        values.set (key, *value);
    else
        values.remove (juce::StringRef (key));
}

//==============================================================================
void AppSettings::askForWrite()
{
    // Started at the first save: an instance that is only scanned or opened writes nothing.
    // Once closed, nothing is written any more.
    if (closing)
        return;

    if (! writer.joinable())
        writer = std::thread ([this]
                              {
                                  writerLoop();
                              });

    ++writesAsked;
    wake.notify_all();
}

void AppSettings::save()
{
    const GuardMutex::Held held (lock);

    if (touched.empty() && values == baseline)
        return;

    // Saves asked for during a timer tick (a lamp reply, a push of a control the user
    // moves) go at most once a second by the tick's clock; the last one goes at a later
    // tick or when the settings close. Saves outside a tick (a restore) go at once.
    // A clock that went back (another instance's clock) holds nothing back.
    if (tickClockMs.has_value() && lastTickWriteMs.has_value())
    {
        const auto gap = *tickClockMs - *lastTickWriteMs;

        if (gap >= 0 && gap < LampTimings::minTickWriteGapMs)
        {
            tickWriteDeferred = true;
            return;
        }
    }

    if (tickClockMs.has_value())
        lastTickWriteMs = tickClockMs;

    tickWriteDeferred = false;
    askForWrite();
}

void AppSettings::beginTick (std::int64_t nowMs)
{
    const GuardMutex::Held held (lock);
    tickClockMs = nowMs;
}

void AppSettings::endTick (std::int64_t nowMs)
{
    bool deferred = false;

    {
        const GuardMutex::Held held (lock);
        tickClockMs = nowMs;
        deferred = tickWriteDeferred;
    }

    if (deferred)
        save();

    const GuardMutex::Held held (lock);
    tickClockMs.reset();
}

bool AppSettings::flush (int timeoutMs)
{
    const GuardMutex::Held held (lock);

    if (touched.empty() && values == baseline && writesTried == writesAsked)
        return ! workingFromMemory && lastTrySaved;   // nothing unsaved, nothing under way

    tickWriteDeferred = false;
    askForWrite();
    return waitForTry (writesAsked, timeoutMs);
}

bool AppSettings::waitUntilWritten (int timeoutMs)
{
    const GuardMutex::Held held (lock);
    return waitForTry (writesAsked, timeoutMs);
}

bool AppSettings::waitForTry (std::uint64_t target, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (writesTried < target)
        if (tried.wait_until (lock, deadline) == std::cv_status::timeout)
            break;

    return writesTried >= target && lastTrySaved;
}

void AppSettings::writerLoop()
{
    for (;;)
    {
        std::uint64_t target = 0;
        bool scrub = false, dropBackup = false;

        {
            const GuardMutex::Held held (lock);

            if (heldBack && ! closing)
                wake.wait_for (lock, heldBackRetry);

            while (! closing && writesTried == writesAsked)
                wake.wait (lock);

            if (closing)
                return;

            target = writesAsked;
            scrub = std::exchange (backupScrubWanted, false);
            dropBackup = std::exchange (backupDropWanted, false);
        }

        const auto backup = backupOf (file == juce::File() ? settingsOptions().getDefaultFile() : file);

        if (scrub && ! workingFromMemory)
            scrubBackup (backup);

        if (dropBackup)
            backup.deleteFile();

        const auto outcome = writeOnce();
        const GuardMutex::Held held (lock);
        heldBack = outcome == WriteOutcome::heldBack;

        if (! heldBack)
        {
            writesTried = std::max (writesTried, target);
            lastTrySaved = outcome == WriteOutcome::saved || outcome == WriteOutcome::nothingToDo;
            tried.notify_all();
        }
    }
}

AppSettings::WriteOutcome AppSettings::writeOnce()
{
    if (workingFromMemory)
        return WriteOutcome::failed;

    SettingsMerge::Input input;

    {
        const GuardMutex::Held held (lock);

        if (touched.empty() && values == baseline)
            return WriteOutcome::nothingToDo;

        input.baseline = baseline;
        input.mine = values;
        input.touched = std::exchange (touched, {});
    }

    // From here on the file is read and written with the values' lock let go: a save asked
    // for meanwhile changes only memory, and is written by the next round.
    const auto giveBack = [this, &input]
    {
        const GuardMutex::Held held (lock);
        touched.insert (input.touched.begin(), input.touched.end());
    };

    const FileLockScope interProcess (file);

    if (interProcess.busy)
    {
        giveBack();
        return WriteOutcome::heldBack;   // not a failure: another process is writing
    }

    bool setAside = false;
    bool written = false;

    if (interProcess.locked)
    {
        const auto state = readOrSetAside (file, input.fileNow, false);
        setAside = state == FileState::setAside;
        input.state = state == FileState::read ? SettingsMerge::FileNow::read
            : state == FileState::setAside     ? SettingsMerge::FileNow::setAside
                                               : SettingsMerge::FileNow::missing;
        const auto result = SettingsMerge::merge (input);

        if (state != FileState::unreadable && writeChecked (file, result.merged))
        {
            written = true;
            restrictAccess (file, ! throughLink);

            const GuardMutex::Held held (lock);

            // Memory becomes what the file holds, other processes' keys included, except
            // the keys changed here since the values were taken: they wait for the next round.
            for (const auto& key : juce::StringArray (values.getAllKeys()))
                if (! result.merged.containsKey (key) && touched.count (key) == 0)
                    values.remove (juce::StringRef (key));

            for (int i = 0; i < result.merged.size(); ++i)
                if (touched.count (result.merged.getAllKeys()[i]) == 0)
                    values.set (result.merged.getAllKeys()[i], result.merged.getAllValues()[i]);

            for (const auto& [key, value] : result.asked)
                if (touched.count (key) == 0)
                    lastAsked[key] = value;

            baseline = result.merged;
        }
    }

    if (! written)
        giveBack();

    const GuardMutex::Held held (lock);

    if (setAside)
        setNotice (StatusTexts::settingsSetAside (shownPath (backupOf (file))));

    // A failure (a full disk, a read-only home) is told once; a later success takes the
    // notice back.
    if (! written && noticeText != StatusTexts::settingsWriteFailed())
        setNotice (StatusTexts::settingsWriteFailed());
    else if (written && noticeText == StatusTexts::settingsWriteFailed())
        noticeText = {};

    return written ? WriteOutcome::saved : WriteOutcome::failed;
}

//==============================================================================
void AppSettings::settleLegacyPass()
{
    std::uint64_t ticket = 0;

    {
        const GuardMutex::Held held (lock);

        if (! legacyPassWaiting)
            return;

        ticket = legacyPassTicket;
    }

    if (! PasswordKeeper::ofProcess().isSettled (ticket))
        return;

    const GuardMutex::Held held (lock);

    if (! legacyPassWaiting || legacyPassTicket != ticket)
        return;

    legacyPassWaiting = false;
    put ("pass", std::nullopt);
    askForWrite();
}

void AppSettings::settleStoredPassword()
{
    settleLegacyPass();

    {
        const GuardMutex::Held held (lock);

        if (backupScrubbed || workingFromMemory)
            return;
    }

    if (PasswordKeeper::ofProcess().current().knowledge != PasswordKeeper::Knowledge::stored)
        return;

    const GuardMutex::Held held (lock);
    backupScrubbed = true;
    backupScrubWanted = true;
    askForWrite();   // the writer's next round, which waitUntilWritten() waits for
}

void AppSettings::removeStoredNetwork()
{
    {
        const GuardMutex::Held held (lock);

        // The user asked for it: removed whatever another process wrote meanwhile.
        for (const char* key : { "ip", "ssid", "pass" })
            put (key, std::nullopt, true);

        put (resetKey, juce::Time::getCurrentTime().toISO8601 (true), true);
        legacyPassWaiting = false;
    }

    PasswordKeeper::ofProcess().forget();

    const GuardMutex::Held held (lock);

    // What was set aside as unreadable may hold anything, an old password among it.
    backupDropWanted = true;
    askForWrite();
}

bool AppSettings::networkWasReset() const
{
    return containsKey (resetKey);
}

void AppSettings::saveConfig (const LampConfig& config)
{
    {
        const GuardMutex::Held held (lock);

        // A text that would not come back as it is stays out of the file (the project keeps it).
        const auto setText = [this] (const char* key, const juce::String& value) TOLVO_REQUIRES (lock)
        {
            if (SettingsText::comesBackUnchanged (value))
                put (key, value);
            else
                put (key, std::nullopt);
        };

        setText ("ip", config.espIp);
        setText ("ssid", config.wifiSsid);

        // A number is written only when it changed: what the file holds may be wider than
        // this version reads (a newer version's studio 6 reads as 5 here), and stays unless
        // the user changed it. A text the framework would not give back as it is (damaged,
        // read as XML) is no number to keep: every write after it would fail its check.
        const auto setNumber = [this] (const char* key, int value, int (*limit) (int)) TOLVO_REQUIRES (lock)
        {
            if (values.containsKey (key) && SettingsText::comesBackUnchanged (values[key])
                && limit (values[key].getIntValue()) == value)
                return;

            put (key, juce::String (value));
        };

        setNumber ("bright", config.brightness.load(), ConfigLimits::brightness);
        setNumber ("lampMode", config.lampMode.load(), ConfigLimits::lampMode);
        setNumber ("studio", config.studio.load(), ConfigLimits::studio);
    }

    // The password is not written here: a save follows every reply and announcement, and
    // the store is written only when the password changes (PasswordKeeper).
    settleLegacyPass();
    save();
}

void AppSettings::loadConfig (LampConfig& config)
{
    const auto read = getAllProperties();

    if (read.containsKey ("ip"))
    {
        const auto ip = read["ip"];

        // Only a plain IPv4 address of one host: the file may have been edited by hand.
        if (LampProtocol::isLampAddress (ip))
            config.espIp = ip;
        else if (ip.isNotEmpty())
            config.addressRefusal = StatusTexts::settingsAddressIgnored();
    }

    if (read.containsKey ("ssid"))
        config.wifiSsid = read["ssid"];

    if (read.containsKey ("pass"))
    {
        // Earlier versions kept the password in the file, beside its network's name. It may
        // be older than the stored one or one typed in this process: it goes to the
        // credential store, in the background, only when the store holds none, and the
        // entry stays until the store holds it or a newer one, so nothing is lost. A damaged
        // one can be nobody's password and is only a plaintext risk: it leaves the file at once.
        const auto old = read["pass"];
        const auto itsNetwork = read["ssid"];

        if (OldPasswords::judge (old, itsNetwork, itsNetwork, false) == OldPasswords::Verdict::adopt)
        {
            const auto ticket = PasswordKeeper::ofProcess().offerOld (old);

            {
                const GuardMutex::Held held (lock);
                legacyPassTicket = ticket;
                legacyPassWaiting = true;
            }

            settleLegacyPass();
        }
        else
        {
            {
                const GuardMutex::Held held (lock);
                legacyPassWaiting = false;
                put ("pass", std::nullopt);
            }

            save();
        }
    }

    // Otherwise the stored password is not read here: that would put a store call, and
    // perhaps a prompt, on the path of creating an instance or restoring a project. The
    // window asks for it when it needs it.

    if (read.containsKey ("bright"))
        config.brightness.store (ConfigLimits::brightness (read["bright"].getIntValue()));

    if (read.containsKey ("studio"))
        config.studio.store (ConfigLimits::studio (read["studio"].getIntValue()));

    if (read.containsKey ("lampMode"))
        config.lampMode.store (ConfigLimits::lampMode (read["lampMode"].getIntValue()));
}
