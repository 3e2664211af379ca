#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include "LampConfig.h"

/** The per-user settings file that every instance reads when it is created
    (~/Library/Application Support/Korbelin.settings on macOS, ~/.Korbelin/Korbelin.settings
    on Linux). Call on the message thread or while holding configLock(). */
juce::PropertiesFile* appSettings();

/** True when the settings file could be neither read safely nor moved aside: it is left
    alone, unparsed, and the settings live in memory for this process. */
bool settingsInMemoryOnly();

/** What the user should know about the settings file, or nothing: kept in memory only,
    a damaged file set aside (and where), the last write failed. */
juce::String settingsNotice();

/** Grows with every new notice, so that each instance shows it once. */
std::uint64_t settingsNoticeSerial();

/** Writes what is unsaved and lets go of the settings object; the next appSettings()
    reads the file again. The last processor instance calls it on its way out, so that
    nothing of the framework (the object's save timer) outlives the framework itself
    when the host unloads the plug-in. */
void closeAppSettings();

/** The timer's tick brackets its work with these (its own clock): saves made inside are
    written at most once a second, and one held back is written by a later tick. */
void beginSettingsTick (std::int64_t nowMs);
void endSettingsTick (std::int64_t nowMs);

/** Drops an old file's "pass" entry once the credential store holds that password or a
    newer one. Cheap; the timer calls it on every tick. */
void settleStoredPassword();

/** What the factory reset forgets: the lamp address, the Wi-Fi name, the stored password
    and any copy of an unreadable file. Brightness, mode and studio stay. */
void removeStoredNetwork();

/** True once a factory reset has been done on this machine (the file remembers it): a
    password an earlier version left behind is older than the reset, and never taken. */
bool networkWasReset();

/** Copies the lamp configuration into the settings file (written soon, at most once a
    second from a tick). The password is not written here: the credential store is
    written only when the password changes (PasswordKeeper). */
void saveConfig (const LampConfig& config) TOLVO_REQUIRES (configLock());

/** Reads the lamp configuration from the settings file; missing keys leave the current
    values. An address that is no lamp's is left out, and config.addressRefusal says so.
    The stored password is not read here: the window asks for it when it needs it. */
void loadConfig (LampConfig& config) TOLVO_REQUIRES (configLock());
