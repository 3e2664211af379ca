#pragma once

/** The large word of the window's main page: what the room's lamp is told, or why it is
    told nothing. StatusTexts::word() spells it. */
enum class StateWord
{
    rec,
    play,
    ready,       // the lamp is connected, and dark
    searching,   // no lamp known yet
    offline      // the lamp known is silent
};
