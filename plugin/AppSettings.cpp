#include "AppSettings.h"
#include "ConfigLimits.h"
#include "CredentialStore.h"
#include "PluginProcessor.h"

namespace
{
    juce::ApplicationProperties& applicationProperties()
    {
        static juce::ApplicationProperties ap;
        static bool initialised = false;

        if (! initialised)
        {
            juce::PropertiesFile::Options options;
            options.applicationName = "Korbelin";
            options.filenameSuffix = "settings";
            options.osxLibrarySubFolder = "Application Support";
            ap.setStorageParameters (options);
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

    juce::PropertiesFile* openedSettings = nullptr;
}

juce::PropertiesFile* appSettings()
{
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
    settings->setValue ("ip", espIp);
    settings->setValue ("ssid", wifiSsid);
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
