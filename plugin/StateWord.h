#pragma once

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
