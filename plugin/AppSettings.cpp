#include "AppSettings.h"
#include "LampProtocol.h"
#include "StatusTexts.h"
#include "ConfigLimits.h"
#include "PasswordKeeper.h"
#include "PluginProcessor.h"
#include "SafeXml.h"

namespace
{
    juce::PropertiesFile::Options settingsOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "Korbelin";
        options.filenameSuffix = "settings";
        options.osxLibrarySubFolder = "Application Support";
        return options;
    }

    // The user's file alone: the framework's application-properties object would also
    // open an all-users file as its fallback, past every check below.
    std::unique_ptr<juce::PropertiesFile> settingsObject;
    bool workingFromMemory = false;

    // The ticket of an old file's "pass" entry, while the entry waits for the store.
    std::uint64_t legacyPassTicket = 0;
    bool legacyPassWaiting = false;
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

        return file.copyFileTo (file.getSiblingFile (file.getFileName() + ".bak"));
    }

    //==============================================================================
    // The framework writes a value that parses as XML as an element, and turns such an
    // element back into text on one line when it reads the file. Its one-line writer
    // still writes a line ending (a null pointer) for an element that follows text once
    // that element has elements inside, or attributes long enough to wrap.
    bool writesOnOneLine (const juce::XmlElement& element)
    {
        bool afterText = false;

        for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        {
            if (child->isTextElement())
            {
                afterText = true;
                continue;
            }

            if (afterText && child->getNumAttributes() > 1)
                return false;

            if (afterText)
                for (auto* inner = child->getFirstChildElement(); inner != nullptr; inner = inner->getNextElement())
                    if (! inner->isTextElement())
                        return false;

            if (! writesOnOneLine (*child))
                return false;

            afterText = false;
        }

        return true;
    }

    bool looksLikeXml (const juce::String& value)
    {
        // Anything else the parser gives up on at its first character.
        return value.trimStart().startsWithChar ('<');
    }

    juce::XmlElement::TextFormat oneLine()
    {
        return juce::XmlElement::TextFormat().singleLine().withoutHeader();
    }

    // Whether the framework can save this value, and read back what it saved, without
    // hanging or crashing; element is what the save turns it into, if anything.
    bool savesSafely (const juce::String& value, std::unique_ptr<juce::XmlElement>& element)
    {
        const auto* utf8 = value.toRawUTF8();
        const auto numBytes = value.getNumBytesAsUTF8();

        if (! SafeXml::isWellFormedUtf8 (utf8, numBytes))
            return false;

        if (! looksLikeXml (value))
            return true;

        if (! SafeXml::canParse (utf8, numBytes))
            return false;

        element = juce::parseXML (value);
        return element == nullptr || writesOnOneLine (*element);
    }

    bool isSafeToSave (const juce::String& value)
    {
        std::unique_ptr<juce::XmlElement> element;
        return savesSafely (value, element);
    }

    // Whether a value the plug-in saves comes back as it was: one that parses as XML comes
    // back as the framework writes that XML.
    bool comesBackUnchanged (const juce::String& value)
    {
        std::unique_ptr<juce::XmlElement> element;
        return savesSafely (value, element) && (element == nullptr || element->toString (oneLine()) == value);
    }

    // Whether the framework can open this file and later save what it read. The plug-in
    // only ever writes XML text; the binary forms are refused with the rest.
    bool isSafeToOpen (const juce::MemoryBlock& bytes)
    {
        const auto size = bytes.getSize();
        const auto* data = static_cast<const char*> (bytes.getData());

        if (size >= 4 && (std::memcmp (data, "PROP", 4) == 0 || std::memcmp (data, "CPRP", 4) == 0))
            return false;

        if (! SafeXml::canParse (data, size))
            return false;

        const auto bom = size >= 3 && std::memcmp (data, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
        const auto xml = juce::parseXML (juce::String::fromUTF8 (data + bom, (int) (size - (size_t) bom)));

        if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
            return true;   // the framework reads nothing from it either

        for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
        {
            if (value->getStringAttribute ("name").isEmpty())
                continue;

            if (auto* element = value->getFirstChildElement())
            {
                if (! writesOnOneLine (*element) || ! isSafeToSave (element->toString (oneLine())))
                    return false;
            }
            else if (! isSafeToSave (value->getStringAttribute ("val")))
            {
                return false;
            }
        }

        return true;
    }

    // A file the framework cannot take safely (damaged, edited by hand or in another
    // encoding, written by something else) is moved aside before the framework opens it,
    // and the defaults apply, as for any unreadable file. False when such a file is still
    // there: it must not be parsed.
    bool setAsideIfUnsafe (const juce::File& file)
    {
        juce::MemoryBlock bytes;

        if (! file.existsAsFile())
            return true;

        if (! file.loadFileAsData (bytes))
            return false;

        return isSafeToOpen (bytes) || file.moveFileTo (file.getSiblingFile (file.getFileName() + ".bak"));
    }

    // Nothing is read from disk and nothing written: the values live in this process only.
    std::unique_ptr<juce::PropertiesFile> inMemorySettings()
    {
        auto options = settingsOptions();
        options.doNotSave = true;
        return std::make_unique<juce::PropertiesFile> (juce::File(), options);
    }

    // An old file's "pass" leaves it once the store holds that password or a newer one.
    void settleLegacyPass (juce::PropertiesFile& settings)
    {
        if (! legacyPassWaiting || ! PasswordKeeper::isSettled (legacyPassTicket))
            return;

        legacyPassWaiting = false;
        settings.removeValue ("pass");
        settings.saveIfNeeded();
    }
}

juce::PropertiesFile* appSettings()
{
    if (settingsObject == nullptr)
    {
        const auto file = settingsOptions().getDefaultFile();
        workingFromMemory = ! setAsideIfUnsafe (file);

        if (! workingFromMemory)
        {
            settingsObject = std::make_unique<juce::PropertiesFile> (settingsOptions());
            workingFromMemory = ! keepUnreadableFile (*settingsObject);
        }

        if (workingFromMemory)
            settingsObject = inMemorySettings();
    }

    return settingsObject.get();
}

bool settingsInMemoryOnly()
{
    appSettings();
    return workingFromMemory;
}

void closeAppSettings()
{
    settingsObject.reset();
    workingFromMemory = false;
    legacyPassWaiting = false;
}

void settleStoredPassword()
{
    if (legacyPassWaiting)
        settleLegacyPass (*appSettings());
}

void removeStoredNetwork()
{
    auto* settings = appSettings();
    settings->removeValue ("ip");
    settings->removeValue ("ssid");
    settings->removeValue ("pass");
    legacyPassWaiting = false;
    PasswordKeeper::forget();
    settings->saveIfNeeded();

    // What was set aside as unreadable may hold anything, an old password among it.
    const auto file = settingsOptions().getDefaultFile();
    file.getSiblingFile (file.getFileName() + ".bak").deleteFile();
}

void TolvoAudioProcessor::saveToDisk()
{
    auto* settings = appSettings();

    // A text that would not come back as it is stays out of the file (the project keeps it).
    const auto setText = [settings] (const char* key, const juce::String& value)
    {
        if (comesBackUnchanged (value))
            settings->setValue (key, value);
        else
            settings->removeValue (key);
    };

    setText ("ip", espIp);
    setText ("ssid", wifiSsid);
    settings->setValue ("bright", brightness.load());
    settings->setValue ("lampMode", lampMode.load());
    settings->setValue ("studio", studio.load());

    // The password is not written here: a save follows every reply and announcement, and
    // the store is written only when the password changes (PasswordKeeper).
    settleLegacyPass (*settings);
    settings->saveIfNeeded();
}

void TolvoAudioProcessor::loadFromDisk()
{
    auto* settings = appSettings();

    if (settings->containsKey ("ip"))
    {
        const auto ip = settings->getValue ("ip");

        // Only a plain IPv4 address of one host: the file may have been edited by hand.
        if (LampProtocol::isLampAddress (ip))
            espIp = ip;
        else if (ip.isNotEmpty())
            addressRefusal = StatusTexts::settingsAddressIgnored();
    }

    if (settings->containsKey ("ssid"))
        wifiSsid = settings->getValue ("ssid");

    if (settings->containsKey ("pass"))
    {
        // Earlier versions kept the password in the file: it goes to the credential store
        // in the background, and the entry stays until the store has it (or a newer one),
        // so it is never lost. An empty entry holds nothing to keep.
        const auto pass = settings->getValue ("pass");

        if (pass.isNotEmpty())
            wifiPass = pass;

        legacyPassTicket = PasswordKeeper::adopt (pass);
        legacyPassWaiting = true;
        settleLegacyPass (*settings);
    }

    // Otherwise the stored password is not read here: that would put a store call, and
    // perhaps a prompt, on the path of creating an instance or restoring a project. The
    // window asks for it when it needs it.

    if (settings->containsKey ("bright"))
        brightness.store (ConfigLimits::brightness (settings->getIntValue ("bright")));

    if (settings->containsKey ("studio"))
        studio.store (ConfigLimits::studio (settings->getIntValue ("studio")));

    if (settings->containsKey ("lampMode"))
        lampMode.store (ConfigLimits::lampMode (settings->getIntValue ("lampMode")));
}
