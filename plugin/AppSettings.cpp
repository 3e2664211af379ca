#include "AppSettings.h"
#include "ConfigLimits.h"
#include "CredentialStore.h"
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

    juce::ApplicationProperties& applicationProperties()
    {
        static juce::ApplicationProperties ap;
        static bool initialised = false;

        if (! initialised)
        {
            ap.setStorageParameters (settingsOptions());
            initialised = true;
        }

        return ap;
    }

    // What the credential store holds as far as this process knows, so that the many
    // saves of a session do not each make a round trip to it.
    struct StoredPassword
    {
        bool known = false;
        juce::String value;
    };

    StoredPassword& storedPassword()
    {
        static StoredPassword stored;
        return stored;
    }

    bool storePassword (const juce::String& password)
    {
        auto& stored = storedPassword();

        if (stored.known && stored.value == password)
            return true;

        if (CredentialStore::store (password) == CredentialStore::Result::ok)
        {
            stored = { true, password };
            return true;
        }

        stored = {};
        return false;
    }
}

namespace
{
    // A file that exists but cannot be read would be replaced, with whatever it held, by
    // the next save: keep a copy beside it first.
    void keepUnreadableFile (juce::PropertiesFile& settings)
    {
        const auto file = settings.getFile();

        if (! settings.isValidFile() && file.existsAsFile())
            file.copyFileTo (file.getSiblingFile (file.getFileName() + ".bak"));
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
    // and the defaults apply, as for any unreadable file.
    void setAsideIfUnsafe (const juce::File& file)
    {
        juce::MemoryBlock bytes;

        if (file.existsAsFile() && file.loadFileAsData (bytes) && ! isSafeToOpen (bytes))
            file.moveFileTo (file.getSiblingFile (file.getFileName() + ".bak"));
    }

    juce::PropertiesFile* openedSettings = nullptr;
}

juce::PropertiesFile* appSettings()
{
    if (openedSettings == nullptr)
        setAsideIfUnsafe (settingsOptions().getDefaultFile());

    auto* settings = applicationProperties().getUserSettings();

    if (settings != openedSettings)
    {
        openedSettings = settings;
        keepUnreadableFile (*settings);
    }

    return settings;
}

void closeAppSettings()
{
    applicationProperties().closeFiles();
    openedSettings = nullptr;
}

void removeStoredNetwork()
{
    auto* settings = appSettings();
    settings->removeValue ("ip");
    settings->removeValue ("ssid");
    settings->removeValue ("pass");
    CredentialStore::remove();
    storedPassword() = {};
    settings->saveIfNeeded();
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
    storePassword (wifiPass);
    settings->saveIfNeeded();
}

void TolvoAudioProcessor::loadFromDisk()
{
    auto* settings = appSettings();

    if (settings->containsKey ("ip"))
    {
        const auto ip = settings->getValue ("ip");

        if (ip.isNotEmpty())
            espIp = ip;
    }

    if (settings->containsKey ("ssid"))
        wifiSsid = settings->getValue ("ssid");

    if (settings->containsKey ("pass"))
    {
        // Earlier versions kept the password in the file: move it to the credential store,
        // and drop it from the file only once the store has it, so it is never lost.
        wifiPass = settings->getValue ("pass");

        if (storePassword (wifiPass))
        {
            settings->removeValue ("pass");
            settings->saveIfNeeded();
        }
    }
    else
    {
        juce::String stored;

        if (CredentialStore::read (stored) == CredentialStore::Result::ok)
        {
            wifiPass = stored;
            storedPassword() = { true, stored };
        }
    }

    if (settings->containsKey ("bright"))
        brightness.store (ConfigLimits::brightness (settings->getIntValue ("bright")));

    if (settings->containsKey ("studio"))
        studio.store (ConfigLimits::studio (settings->getIntValue ("studio")));

    if (settings->containsKey ("lampMode"))
        lampMode.store (ConfigLimits::lampMode (settings->getIntValue ("lampMode")));
}
