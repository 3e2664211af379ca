#pragma once

#include <juce_core/juce_core.h>

/** The large word of the window's main page: what the room's lamp is told, or why it is
    told nothing. */
enum class StateWord
{
    rec,
    play,
    ready,       // the lamp is connected, and dark
    searching,   // no lamp known yet
    offline      // the lamp known is silent
};

/** The word as the window draws it: "REC", "PLAY", "READY", "SEARCHING" or "OFFLINE". */
inline const char* textOf (StateWord word) noexcept
{
    switch (word)
    {
        case StateWord::rec: return "REC";
        case StateWord::play: return "PLAY";
        case StateWord::ready: return "READY";
        case StateWord::searching: return "SEARCHING";
        case StateWord::offline: return "OFFLINE";
    }

    return "";
}

/** The studio the lamp states go to, as the window names it: "STUDIO 1" to "STUDIO 5", or
    "ALL STUDIOS" for 0. */
inline juce::String studioName (int studio)
{
    return studio == 0 ? juce::String ("ALL STUDIOS") : "STUDIO " + juce::String (studio);
}
