#pragma once

#include <juce_core/juce_core.h>

/** The one-line status texts shown to the user. */
namespace StatusTexts
{
    // The hints call the user's machine what its platform calls it.
#if JUCE_MAC
    inline constexpr const char* machineName = "Mac";
    inline constexpr const char* machineNameCapitalised = "Mac";
#else
    inline constexpr const char* machineName = "computer";
    inline constexpr const char* machineNameCapitalised = "Computer";
#endif

    inline juce::String setupHint()
    {
        return juce::String ("Setup: connect this ") + machineName + " to the 'Korbelin Setup' WiFi";
    }
    inline juce::String searching() { return juce::String::fromUTF8 ("Searching for Korbelin\xe2\x80\xa6"); }
    inline juce::String notFound() { return juce::String ("Korbelin not found\n1. Device powered on & on WiFi?\n2. ") + machineNameCapitalised + " on the same WiFi as Korbelin?"; }
    inline juce::String joinFailed() { return "ESP could not join the WiFi network"; }
    inline juce::String ssidMissing() { return "SSID missing"; }
    inline juce::String detailsSent() { return "WiFi details sent, waiting for ESP confirmation"; }
    inline juce::String sendFailed() { return "Failed to send"; }
    inline juce::String resetDone() { return "Network reset - ESP is restarting in setup mode"; }
    inline juce::String resetUnconfirmed() { return "Reset sent (no confirmation)"; }
    inline juce::String passwordBeingChecked() { return juce::String::fromUTF8 ("Checking the stored password\xe2\x80\xa6"); }
    inline juce::String passwordBeingRead() { return "Reading the stored password - send again in a moment, or type it"; }
    inline juce::String passwordUnreadable() { return "Stored password could not be read - type it, or choose NO PASSWORD"; }
    inline juce::String projectAddressIgnored() { return "Lamp address in the project ignored - not a plain IPv4 address"; }
    inline juce::String projectSetupAddressIgnored() { return "Setup address in the project ignored - only a private network's address is used"; }
    inline juce::String settingsAddressIgnored() { return "Lamp address in the settings file ignored - not a plain IPv4 address"; }
    inline juce::String settingsInMemory() { return "Settings file unreadable and could not be set aside - settings kept in memory only"; }

    inline juce::String connected (const juce::String& address) { return "ESP connected: " + address; }
    inline juce::String foundByPing (const juce::String& address) { return "ESP found (PING): " + address; }
    inline juce::String foundByAnnouncement (const juce::String& address) { return "ESP found: " + address; }

    inline juce::String storedPasswordWithheld (const juce::String& setupAddress)
    {
        return "Stored password not sent - no lamp heard at " + setupAddress + " lately; type the password to send it";
    }
    inline juce::String openNetworkSent() { return "Open network sent (no password), waiting for ESP confirmation"; }
    inline juce::String passwordNotSaved() { return "Password not saved (keyring locked or missing): kept in memory only - send again to retry"; }
    inline juce::String passwordStillStored() { return "Reset sent, but the stored password could not be deleted (keyring locked)"; }
    inline juce::String passwordKeptAfterReset() { return "Stored password could not be deleted - type one, or choose NO PASSWORD"; }
    inline juce::String settingsWriteFailed() { return "Settings could not be written to the settings file - kept in memory only"; }
    inline juce::String settingsSetAside (const juce::String& where) { return "Settings file damaged, set aside to " + where + " - defaults in use"; }
    inline juce::String guardUnavailable() { return "Lamp guard could not start - if the host crashes, the lamp stays lit until the next take"; }
    inline juce::String settingsSymlinkRefused() { return "Settings file is a link that cannot be written through - kept in memory only"; }
}
