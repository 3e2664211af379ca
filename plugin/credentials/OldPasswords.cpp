#include "credentials/OldPasswords.h"

namespace OldPasswords
{
    Verdict judge (const juce::String& password, const juce::String& itsNetwork, const juce::String& currentNetwork,
                   bool resetSince)
    {
        if (password.isEmpty())
            return Verdict::empty;

        // The reader turns what is not text into U+FFFD: no real password holds it.
        if (password.containsChar (0xfffd))
            return Verdict::repaired;

        if (resetSince)
            return Verdict::afterReset;

        const auto saved = itsNetwork.trim();
        const auto current = currentNetwork.trim();

        if (current.isNotEmpty() && saved != current)
            return Verdict::otherNetwork;

        return Verdict::adopt;
    }
}
