#include "config/SettingsFileSafety.h"
#include "config/SettingsText.h"

#include <algorithm>
#include <string>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/file.h>
 #include <sys/stat.h>
 #include <unistd.h>

 #include <cerrno>
 #include <cstdlib>
#endif

namespace SettingsFileSafety
{
    namespace
    {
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
    }

    juce::PropertiesFile::Options options()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "Korbelin";
        options.filenameSuffix = "settings";
        options.osxLibrarySubFolder = "Application Support";

        // Every write goes through AppSettings' writer, which merges with what other
        // processes wrote: the framework's own delayed save would write this process's copy whole.
        options.millisecondsBeforeSaving = -1;
        return options;
    }

    juce::File backupOf (const juce::File& file)
    {
        return file.getSiblingFile (file.getFileName() + ".bak");
    }

    FileLockScope::FileLockScope (const juce::File& settingsFile)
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

    FileLockScope::~FileLockScope()
    {
#if ! JUCE_WINDOWS
        if (fd >= 0)
            ::close (fd);   // lets go of the lock
#endif
    }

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

    std::optional<juce::File> fileToUse (bool& throughLink)
    {
        const auto file = options().getDefaultFile();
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

    Opened open()
    {
        Opened opened;
        opened.file = fileToUse (opened.throughLink);

        if (! opened.file.has_value())
            return opened;

        // The lock lives in the file's folder, which the first save would create anyway.
        if (! opened.file->getParentDirectory().isDirectory())
            opened.file->getParentDirectory().createDirectory();

        {
            const FileLockScope interProcess (*opened.file);
            opened.state = readOrSetAside (*opened.file, opened.values, true);
        }

        if (opened.state != FileState::unreadable)
            restrictAccess (*opened.file, ! opened.throughLink);

        return opened;
    }

    bool writeChecked (const juce::File& file, const juce::StringPairArray& values)
    {
        const auto fresh = file.getSiblingFile (file.getFileName() + ".new");
        fresh.deleteFile();
        bool written = false;

        {
            juce::PropertiesFile writer (fresh, options());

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
}
