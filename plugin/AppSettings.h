#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The per-user settings file that every instance reads when it is created
    (~/Library/Application Support/Korbelin.settings on macOS, ~/.Korbelin/Korbelin.settings
    on Linux). Call on the message thread or while holding the processor's configLock(). */
juce::PropertiesFile* appSettings();

/** Drops the in-memory settings so that the next appSettings() reads the file again.
    Unsaved changes are written first. */
void reloadAppSettings();

/** What the factory reset forgets: the lamp address, the Wi-Fi name and the stored
    password. Brightness, mode and studio stay. */
void removeStoredNetwork();
