// Whatever the per-user settings file holds when an instance reads it: the file is
// shared by every instance and may be damaged, truncated or edited by hand.
#include "FuzzSupport.h"
#include "config/XmlCheck.h"
#include "config/SettingsText.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    juce::File settingsFile;
    juce::File keptCopy;

    // The input becomes the file, written in place; the framework's replace makes a
    // temporary file and renames it on every input. No bytes means no file, as there.
    bool putFile (const juce::File& file, const std::uint8_t* data, size_t size)
    {
        if (size == 0)
            return file.deleteFile();

        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

        if (fd < 0)
            return false;

        for (size_t done = 0; done < size;)
        {
            const auto n = ::write (fd, data + done, size - done);

            if (n <= 0)
            {
                ::close (fd);
                return false;
            }

            done += (size_t) n;
        }

        return ::close (fd) == 0;
    }

    void loadWithAnother (TolvoAudioProcessor& p, AppSettings& settings, const fuzz::Configuration& c)
    {
        // Everything but the password, which a load keeps when the file has none.
        const GuardLock::Held held (configLock);
        p.config.espIp = {};
        p.config.wifiSsid = c.wifiSsid + "~";
        p.config.brightness = c.brightness == 50 ? 51 : 50;
        p.config.lampMode = 1 - c.lampMode;
        p.config.studio = (c.studio + 1) % 6;
        settings.loadConfig (p.config);
    }

    // What the framework's settings object reads from the file.
    juce::StringPairArray readByTheFramework (const juce::File& file)
    {
        juce::PropertiesFile::Options options;
        options.doNotSave = true;
        juce::PropertiesFile settings (file, options);
        return settings.getAllProperties();
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzz::requireIsolation();
    settingsFile = fuzz::settingsFileLocation();
    keptCopy = settingsFile.getSiblingFile (settingsFile.getFileName() + ".bak");
    settingsFile.getParentDirectory().createDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto& p = fuzz::freshProcessor (settingsFile);
    p.config.wifiPass = "before";
    FUZZ_CHECK (putFile (settingsFile, data, size), settingsFile.getFullPathName());

    // The plug-in's own reading of the text (which its merge on every save uses) gives
    // what the framework's settings object reads from the file, wherever the framework can
    // take it safely.
    const auto readHere = SettingsText::read (data, size);

    if (readHere.has_value() && size > 0)
    {
        const auto readThere = readByTheFramework (settingsFile);
        FUZZ_CHECK (readHere->getAllKeys() == readThere.getAllKeys() && readHere->getAllValues() == readThere.getAllValues(),
                    "keys here " + readHere->getAllKeys().joinIntoString (",") + ", there " + readThere.getAllKeys().joinIntoString (","));
    }

    // An instance of another process opens the file now, as the next host to start does.
    fuzz::Configuration loaded;
    bool savedIp = false, savedSsid = false;

    {
        AppSettings opened;

        {
            const GuardLock::Held held (configLock);
            opened.loadConfig (p.config);
        }

        fuzz::checkLimits (p);
        loaded = fuzz::Configuration::of (p);

        // A file that holds no settings it can take is kept beside it, byte for byte, before
        // anything replaces it, and nothing of it was taken.
        const bool taken = size == 0 || SettingsText::readDocument (data, size).values.has_value();

        if (! taken && ! opened.inMemoryOnly())
            FUZZ_CHECK (keptCopy.existsAsFile(), "no copy of a file that holds no settings");

        if (keptCopy.existsAsFile())
        {
            juce::MemoryBlock kept;
            FUZZ_CHECK (keptCopy.loadFileAsData (kept), keptCopy.getFullPathName());
            FUZZ_CHECK (kept.getSize() == size && (size == 0 || std::memcmp (kept.getData(), data, size) == 0),
                        "the copy differs from the file");
            FUZZ_CHECK (loaded.espIp.isEmpty() && loaded.wifiSsid.isEmpty() && loaded.wifiPass == "before"
                            && loaded.brightness == 100 && loaded.lampMode == 0 && loaded.studio == 1,
                        loaded.describe());
        }

        // What an instance saves, the next one reads back. A text may be left out of the
        // file (the project still has it), but only one the framework would parse as XML or
        // could not write: then the next load keeps what it had.
        {
            const GuardLock::Held held (configLock);
            opened.saveConfig (p.config);
        }

        savedIp = opened.containsKey ("ip");
        savedSsid = opened.containsKey ("ssid");
    }   // closed: what it holds is written

    keptCopy.deleteFile();
    AppSettings next;
    loadWithAnother (p, next, loaded);
    fuzz::checkLimits (p);
    FUZZ_CHECK (! keptCopy.existsAsFile(), "the plug-in's own file was set aside: " + keptCopy.loadFileAsString());
    const auto again = fuzz::Configuration::of (p);

    const auto leftOutFairly = [] (const juce::String& value)
    {
        return value.trimStart().startsWithChar ('<')
            || ! XmlCheck::isWellFormedUtf8 (value.toRawUTF8(), value.getNumBytesAsUTF8());
    };

    FUZZ_CHECK ((savedIp || leftOutFairly (loaded.espIp)) && (savedSsid || leftOutFairly (loaded.wifiSsid)),
                loaded.describe());

    const auto expectedIp = savedIp ? loaded.espIp : juce::String();
    const auto expectedSsid = savedSsid ? loaded.wifiSsid : loaded.wifiSsid + "~";

    FUZZ_CHECK (again.espIp == expectedIp && again.wifiSsid == expectedSsid && again.wifiPass == loaded.wifiPass
                    && again.brightness == loaded.brightness && again.lampMode == loaded.lampMode
                    && again.studio == loaded.studio,
                "loaded " + loaded.describe() + "\nagain  " + again.describe()
                    + "\nfile   " + settingsFile.loadFileAsString());

    fuzz::finish (p);
    return 0;
}
