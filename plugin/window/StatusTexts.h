/*
 * Turns lamp states, studio numbers and addresses into the strings the window draws, and supplies
 * the fixed wording around them. The functions keep no state, so equal input gives equal text; the
 * window's timer relies on that when it compares a fresh text with the last one to decide on a
 * repaint. Status texts reach the screen through StatusBoard, which stores one at a time for the
 * settings page to draw. Captions are instead copied into the buttons as the page is built.
 */
#pragma once

#include "window/StateWord.h"

#include <juce_core/juce_core.h>

/** Every text the window shows, in one place: the status texts, the lines of the main
    page, and the captions, labels and hints of both pages. The pixel tests compare the
    rendered text, so a change here is a change of what the user sees. */
namespace StatusTexts
{
    // The hints call the user's machine what its platform calls it.
#if JUCE_MAC
    inline constexpr const char* machineName = "Mac";
    inline constexpr const char* machineNameCapitalised = "Mac";
#else
    // Lower case for use inside a sentence, as in setupHint(); a text that opens with the word
    // takes the capitalised form below.
    inline constexpr const char* machineName = "computer";
    inline constexpr const char* machineNameCapitalised = "Computer";
#endif

    inline juce::String setupHint()
    {
        // The first literal is wrapped in juce::String because two plain character pointers cannot
        // be joined with +. StatusBoard starts out with this text, so the settings page has
        // something to draw before the first show().
        return juce::String ("Setup: connect this ") + machineName + " to the 'Korbelin Setup' WiFi";
    }
    // The three escaped bytes are the UTF-8 form of an ellipsis. They need fromUTF8, as
    // juce::String's plain constructor expects ASCII.
    inline juce::String searching() { return juce::String::fromUTF8 ("Searching for Korbelin\xe2\x80\xa6"); }
    // The two line breaks already use three of the five lines in SettingsPage::statusMaxLines,
    // before any wrapping in a box 164 pixels wide, so longer wording has little room.
    inline juce::String notFound() { return juce::String ("Korbelin not found\n1. Device powered on & on WiFi?\n2. ") + machineNameCapitalised + " on the same WiFi as Korbelin?"; }
    inline juce::String joinFailed() { return "ESP could not join the WiFi network"; }
    inline juce::String ssidMissing() { return "SSID missing"; }
    inline juce::String detailsSent() { return "WiFi details sent, waiting for ESP confirmation"; }
    inline juce::String sendFailed() { return "Failed to send"; }
    inline juce::String resetDone() { return "Network reset - ESP is restarting in setup mode"; }
    inline juce::String resetUnconfirmed() { return "Reset sent (no confirmation)"; }
    inline juce::String passwordBeingChecked() { return juce::String::fromUTF8 ("Checking the stored password\xe2\x80\xa6"); }
    inline juce::String passwordBeingRead() { return "Reading the stored password - send again in a moment, or type it"; }
    // Quotes the caption of noPasswordCaption() literally, as passwordKeptAfterReset() does:
    // rename the button and both texts must follow.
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
    // The location is inserted whole, so a long one pushes the closing words towards the end of
    // the status box's line budget, where they may be cut.
    inline juce::String settingsSetAside (const juce::String& where) { return "Settings file damaged, set aside to " + where + " - defaults in use"; }
    inline juce::String guardUnavailable() { return "Lamp guard could not start - if the host crashes, the lamp stays lit until the next take"; }
    inline juce::String settingsSymlinkRefused() { return "Settings file is a link that cannot be written through - kept in memory only"; }

    //==============================================================================
    /** The large word as the window draws it: "REC", "PLAY", "READY", "SEARCHING" or "OFFLINE". */
    inline juce::String word (StateWord shown)
    {
        // With no default case, a compiler that checks enum switches can point out a new StateWord
        // that has no spelling here.
        switch (shown)
        {
            case StateWord::rec: return "REC";
            case StateWord::play: return "PLAY";
            case StateWord::ready: return "READY";
            case StateWord::searching: return "SEARCHING";
            case StateWord::offline: return "OFFLINE";
        }

        // Reached only by a value outside the enumerators; the word is then blank.
        return "";
    }

    /** The studio the lamp states go to, as the window names it: "STUDIO 1" to "STUDIO 5",
        or "ALL STUDIOS" for 0. */
    inline juce::String studioName (int studio)
    {
        // Only 0 is special and no range is checked: 3 gives "STUDIO 3", and 99, the studio box's
        // id for all studios, would give "STUDIO 99". Pass the studio number, not the box's id.
        return studio == 0 ? juce::String ("ALL STUDIOS") : "STUDIO " + juce::String (studio);
    }

    // The line under the main page's word, and which signal drives the lamp.
    inline juce::String onlineLine (const juce::String& address, int lampCount)
    {
        // Counts of 0 and 1 both show the bare address, so "LAMPS" needs no singular; a count of 3
        // appends two spaces and "3 LAMPS".
        return lampCount > 1 ? address + "  " + juce::String (lampCount) + " LAMPS" : address;
    }
    inline juce::String noDevice() { return "NO DEVICE"; }
    inline juce::String deviceOffline() { return "DEVICE OFFLINE"; }

    inline juce::String noHostTransport() { return "NO HOST TRANSPORT"; }
    inline juce::String playCountsAsRec() { return "PLAY COUNTS AS REC"; }
    inline juce::String recFromHost() { return "REC FROM HOST"; }
    inline juce::String noRecFromHostYet() { return "NO REC FROM HOST YET"; }

    //==============================================================================
    // The window's titles, captions and labels.
    inline juce::String mainTitle() { return "DORNQUIST  KORBELIN"; }
    // The window sizes the title box from this text: it starts at 18 and adds 22 to the text's
    // width, while the back button starts at 258. A title wider than about 218 pixels would run
    // under the button.
    inline juce::String settingsTitle() { return "SETTINGS"; }
    // The prefix is added even to an empty address, so the caller decides whether there is a note
    // at all; the window's timer uses an empty string for the default address.
    inline juce::String setupAt (const juce::String& address) { return "SETUP AT " + address; }

    inline juce::String onCaption() { return "ON"; }
    inline juce::String settingsCaption() { return "SETTINGS"; }
    inline juce::String classicMode() { return "CLASSIC"; }
    inline juce::String pulseMode() { return "PULSE"; }
    inline juce::String brightnessLabel() { return "BRIGHTNESS"; }
    inline juce::String whileRecordingLabel() { return "WHILE RECORDING"; }

    inline juce::String backCaption() { return "BACK"; }
    inline juce::String noPasswordCaption() { return "NO PASSWORD"; }
    inline juce::String sendCaption() { return "SEND TO DEVICE"; }
    inline juce::String factoryResetCaption() { return "FACTORY RESET"; }
    // Takes the place of factoryResetCaption() on the same button while a reset is armed, so the
    // two must read differently for the caption to show the change.
    inline juce::String confirmResetCaption() { return "CONFIRM RESET"; }
    inline juce::String wifiNetworkLabel() { return "WIFI NETWORK"; }
    inline juce::String passwordLabel() { return "PASSWORD"; }
    inline juce::String studioLabel() { return "STUDIO"; }

    // Drawn over the empty password field.
    inline juce::String storedPasswordHint() { return juce::String::fromUTF8 ("STORED \xe2\x80\x94 TYPE TO REPLACE"); }
    // The space after the escaped dash also ends the hex escape; a hex digit directly after it
    // would be read as part of it. Keep this wording distinct from storedPasswordHint(), because
    // showsStoredPasswordHint() recognises that state by comparing the text.
    inline juce::String unsavedPasswordHint() { return juce::String::fromUTF8 ("NOT SAVED \xe2\x80\x94 HELD UNTIL THE HOST CLOSES"); }
    inline juce::String openNetworkHint() { return "OPEN NETWORK: NO PASSWORD IS SENT"; }
}
