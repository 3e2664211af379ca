#pragma once

#include <juce_core/juce_core.h>

/** Whether a password an earlier version left behind (a project's "wifiPass", a settings
    file's "pass") may become the studio's password: a pure rule, no store, no file.

    Such a password carries no date. It is taken only as the password of the network it was
    saved with, never handed to another network's name, never after this machine forgot its
    network (a factory reset), and never when its bytes had to be repaired on the way in:
    sending a password that is not the studio's takes the lamp off the network. */
namespace OldPasswords
{
    enum class Verdict
    {
        adopt,
        empty,          // holds nothing
        otherNetwork,   // saved with another network's name than the one in use
        afterReset,     // this machine forgot its network since
        repaired        // a byte was not text and was replaced
    };

    /** `itsNetwork` is the network name saved beside the password; `currentNetwork` the one
        in use here (empty when none is known: the old pair is then taken whole). */
    Verdict judge (const juce::String& password, const juce::String& itsNetwork, const juce::String& currentNetwork,
                   bool resetSince);
}
