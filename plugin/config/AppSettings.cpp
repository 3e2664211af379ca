#include "config/AppSettings.h"
#include "config/ConfigReader.h"
#include "config/SettingsFileSafety.h"
#include "config/SettingsText.h"
#include "protocol/ConfigLimits.h"
#include "credentials/PasswordKeeper.h"
#include "window/StatusTexts.h"
#include "protocol/LampTimings.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace
{
    using SettingsFileSafety::backupOf;
    using SettingsFileSafety::FileState;
    using SettingsFileSafety::restrictAccess;

    juce::String shownPath (const juce::File& file)
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        return file.isAChildOf (home) ? "~/" + file.getRelativePathFrom (home) : file.getFullPathName();
    }

    // Remembers that this machine forgot its network: its value is when.
    constexpr const char* resetKey = "networkReset";

    // The settings file as ConfigReader reads it. Its network name is the one in use: the
    // file is this machine's own.
    ConfigReader::Source fileSource (juce::StringPairArray read)
    {
        ConfigReader::Source source;
        source.keys.address = "ip";
        source.keys.ssid = "ssid";
        source.keys.oldPassword = "pass";
        source.keys.brightness = "bright";
        source.keys.studio = "studio";
        source.keys.lampMode = "lampMode";
        source.valueOf = [read = std::move (read)] (const char* key)
        {
            return SettingsMerge::valueIn (read, key);
        };
        source.addressRefusal = StatusTexts::settingsAddressIgnored();
        source.itsNetworkIsInUse = true;
        return source;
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
    const auto opened = SettingsFileSafety::open();
    const auto state = opened.state;
    const auto& read = opened.values;
    throughLink = opened.throughLink;
    workingFromMemory = state == FileState::unreadable;

    if (! workingFromMemory)
        file = *opened.file;

    {
        const GuardMutex::Held held (lock);

        if (state == FileState::setAside)
            setNotice (StatusTexts::settingsSetAside (shownPath (backupOf (file))));
        else if (workingFromMemory)
            setNotice (opened.file.has_value() ? StatusTexts::settingsInMemory() : StatusTexts::settingsSymlinkRefused());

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

    // Saves asked for within a timer tick go at most once a second by the tick's clock, the
    // one held back at a later tick or at close; saves outside a tick (a restore) go at
    // once. A clock that went back (another instance's) holds nothing back.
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

        const auto backup = backupOf (file == juce::File() ? SettingsFileSafety::options().getDefaultFile() : file);

        if (scrub && ! workingFromMemory)
            SettingsFileSafety::scrubBackup (backup);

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

    auto input = takeUnsaved();

    if (! input.has_value())
        return WriteOutcome::nothingToDo;

    // From here on the file is read and written with the values' lock let go: a save asked
    // for meanwhile changes only memory, and is written by the next round.
    const SettingsFileSafety::FileLockScope interProcess (file);

    if (interProcess.busy)
    {
        giveBack (input->touched);
        return WriteOutcome::heldBack;   // not a failure: another process is writing
    }

    const auto attempt = interProcess.locked ? mergeIntoFile (*input) : FileWrite {};

    if (attempt.written.has_value())
        adoptWritten (*attempt.written);
    else
        giveBack (input->touched);

    tellOutcome (attempt);
    return attempt.written.has_value() ? WriteOutcome::saved : WriteOutcome::failed;
}

std::optional<SettingsMerge::Input> AppSettings::takeUnsaved()
{
    const GuardMutex::Held held (lock);

    if (touched.empty() && values == baseline)
        return std::nullopt;

    SettingsMerge::Input input;
    input.baseline = baseline;
    input.mine = values;
    input.touched = std::exchange (touched, {});
    return input;
}

void AppSettings::giveBack (const std::set<juce::String>& keys)
{
    const GuardMutex::Held held (lock);
    touched.insert (keys.begin(), keys.end());
}

AppSettings::FileWrite AppSettings::mergeIntoFile (SettingsMerge::Input& input) const
{
    FileWrite attempt;
    const auto state = SettingsFileSafety::readOrSetAside (file, input.fileNow, false);
    attempt.setAside = state == FileState::setAside;
    input.state = state == FileState::read ? SettingsMerge::FileNow::read
        : state == FileState::setAside     ? SettingsMerge::FileNow::setAside
                                           : SettingsMerge::FileNow::missing;
    auto result = SettingsMerge::merge (input);

    if (state != FileState::unreadable && SettingsFileSafety::writeChecked (file, result.merged))
    {
        restrictAccess (file, ! throughLink);
        attempt.written = std::move (result);
    }

    return attempt;
}

void AppSettings::adoptWritten (const SettingsMerge::Result& written)
{
    const GuardMutex::Held held (lock);
    auto memory = SettingsMerge::afterWrite ({ values, baseline, lastAsked }, written, touched);
    values = std::move (memory.values);
    baseline = std::move (memory.baseline);
    lastAsked = std::move (memory.lastAsked);
}

void AppSettings::tellOutcome (const FileWrite& attempt)
{
    const GuardMutex::Held held (lock);
    const bool written = attempt.written.has_value();

    if (attempt.setAside)
        setNotice (StatusTexts::settingsSetAside (shownPath (backupOf (file))));

    // A failure (a full disk, a read-only home) is told once; a later success takes the
    // notice back.
    if (! written && noticeText != StatusTexts::settingsWriteFailed())
        setNotice (StatusTexts::settingsWriteFailed());
    else if (written && noticeText == StatusTexts::settingsWriteFailed())
        noticeText = {};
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

        // A number is written only when it changed: the file may hold more than this version
        // reads (a newer version's studio 6 reads as 5 here). A text that would not come back
        // as it is is no number to keep: every write after it would fail its check.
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

    settleLegacyPass();
    save();
}

void AppSettings::loadConfig (LampConfig& config)
{
    // The stored password is not read here: that would put a store call, and perhaps a
    // prompt, on the path of creating an instance or restoring a project.
    const auto old = ConfigReader::read (config, fileSource (getAllProperties()));

    // An old "pass" entry stays until the store holds it or a newer one, so nothing is
    // lost. One refused can be nobody's password and is only a plaintext risk: it goes now.
    if (old.fate == ConfigReader::OldPassword::Fate::offered)
    {
        {
            const GuardMutex::Held held (lock);
            legacyPassTicket = old.ticket;
            legacyPassWaiting = true;
        }

        settleLegacyPass();
    }
    else if (old.fate == ConfigReader::OldPassword::Fate::refused)
    {
        {
            const GuardMutex::Held held (lock);
            legacyPassWaiting = false;
            put ("pass", std::nullopt);
        }

        save();
    }
}
