#pragma once

#include <juce_core/juce_core.h>

/** The limits of the lamp's own settings, stated once: every read (the project state, the
    settings file, the lamp's answers) and every control of the window applies these. */
namespace ConfigLimits
{
    inline constexpr int minBrightness = 5, maxBrightness = 100;
    inline constexpr int firstStudio = 1, lastStudio = 5;
    inline constexpr int allStudios = 0;   // every studio at once

    inline int brightness (int value) { return juce::jlimit (minBrightness, maxBrightness, value); }
    inline int lampMode (int value) { return value == 1 ? 1 : 0; }
    inline int studio (int value) { return value == allStudios ? allStudios : juce::jlimit (firstStudio, lastStudio, value); }

    /** True for one studio's number (not all studios, nothing outside the range). */
    inline bool isOneStudio (int value) { return value >= firstStudio && value <= lastStudio; }
}
