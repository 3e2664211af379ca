#pragma once

#include <juce_core/juce_core.h>

/** The limits every read of the lamp configuration applies, from the project state and
    from the settings file alike. */
namespace ConfigLimits
{
    inline int brightness (int value) { return juce::jlimit (5, 100, value); }
    inline int lampMode (int value) { return value == 1 ? 1 : 0; }
    inline int studio (int value) { return value == 0 ? 0 : juce::jlimit (1, 5, value); }
}
