#pragma once

#include "LampLogic.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The software lamp's state and what one datagram does to it, free of sockets and clocks:
// every call takes the time, so tests step it by hand.
namespace tolvolamp
{

    using lampcore::Light;

    // The plug-in repeats its state every 5 s; three missed repeats mean its host has gone.
    constexpr int64_t signalLostAfterMs = 15000;

    struct StudioLight
    {
        Light light = Light::off;
        int64_t lastHeardMs = 0;   // last state datagram for this studio; 0 = never
    };

    struct Model
    {
        lampcore::LampState lamp;                                     // studio, brightness, mode, setup mode as the hardware keeps them
        bool allStudios = false;                                      // one program shows every studio's light
        std::array<StudioLight, lampcore::maxStudio + 1> lights {};   // [1..5]
    };

    // What a viewer is shown for one studio at one moment.
    struct View
    {
        int studio = 1;
        Light light = Light::off;
        int brightness = 100;
        int mode = 0;
        bool noSignal = false;
        bool setupMode = false;
        int64_t lastHeardMs = 0;

        bool operator== (const View& other) const;
        bool operator!= (const View& other) const { return ! (*this == other); }
    };

    struct Outcome
    {
        std::optional<std::string> reply;
        bool settingsChanged = false;   // studio, brightness or mode: worth saving
        bool heard = false;             // a state datagram for a studio this lamp shows
    };

    // Applies one datagram that arrived on localPort; configPort is the lamp's configuration port.
    Outcome receive (Model& model, const std::string& text, int localPort, int configPort, int64_t nowMs);

    // True while a studio shows REC or PLAY but the plug-in's repeat has been missing too long.
    bool signalLost (const StudioLight& light, int64_t nowMs);

    // Whether this program shows the given studio at all.
    bool showsStudio (const Model& model, int studio);

    View viewOf (const Model& model, int studio, int64_t nowMs);

    // {"studio":1,"light":"rec",...}; heardAgoMs is measured at nowMs, -1 when never heard.
    std::string toJson (const View& view, int64_t nowMs);

    const char* lightName (Light light);   // "rec", "play", "off"

    // The small file that keeps studio, brightness and mode across restarts; never a password.
    std::string savedText (const lampcore::LampState& lamp);
    void applySaved (lampcore::LampState& lamp, const std::string& text);

    // $XDG_STATE_HOME/tolvo-lamp/state, else ~/.local/state/tolvo-lamp/state (macOS: ~/Library/Application Support/tolvo-lamp/state).
    std::string defaultStatePath (const char* xdgStateHome, const char* home);

}   // namespace tolvolamp
