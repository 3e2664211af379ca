#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The per-user settings file that every instance reads when it is created
    (~/Library/Application Support/Korbelin.settings on macOS, ~/.Korbelin/Korbelin.settings
    on Linux). Call on the message thread or while holding the processor's configLock(). */
juce::PropertiesFile* appSettings();

/** Writes what is unsaved and lets go of the settings object; the next appSettings()
    reads the file again. The last processor instance calls it on its way out, so that
    nothing of the framework (the object's save timer) outlives the framework itself
    when the host unloads the plug-in. */
void closeAppSettings();

/** What the factory reset forgets: the lamp address, the Wi-Fi name and the stored
    password. Brightness, mode and studio stay. */
void removeStoredNetwork();
