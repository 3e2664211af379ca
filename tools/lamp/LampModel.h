#pragma once

#include "LampLogic.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

// The software lamp's state and what one datagram does to it, free of sockets and clocks:
// every call takes the time, so tests step it by hand.
namespace tolvolamp
{

    using lampcore::Light;

    // The plug-in repeats its state every 5 s; three missed repeats mean its host has gone.
    constexpr int64_t signalLostAfterMs = 15000;

    // A minute into NO SIGNAL the light is history, not news: the page stops showing its colour.
    constexpr int64_t signalGoneAfterMs = signalLostAfterMs + 60000;

    struct StudioLight
    {
        Light light = Light::off;   // meaningful only once heard
        int64_t lastHeardMs = 0;    // last state datagram for this studio; 0 = never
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
        bool known = false;   // a state datagram came since start or since the lamp moved here
        Light light = Light::off;
        int brightness = 100;
        int mode = 0;
        bool noSignal = false;
        bool stale = false;   // NO SIGNAL for a minute: shown neutral, colour is for live states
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
    // A studio move leaves both studios unknown: neither the old light nor one heard before an
    // earlier move may stand for what the plug-in says now.
    Outcome receive (Model& model, const std::string& text, int localPort, int configPort, int64_t nowMs);

    // True while a studio shows REC or PLAY but the plug-in's repeat has been missing too long.
    bool signalLost (const StudioLight& light, int64_t nowMs);
    bool signalGone (const StudioLight& light, int64_t nowMs);   // and for a minute more

    // Whether this program shows the given studio at all.
    bool showsStudio (const Model& model, int studio);

    View viewOf (const Model& model, int studio, int64_t nowMs);

    // {"studio":1,"light":"rec",...}; light is "unknown" until heard; heardAgoMs is measured at
    // nowMs, -1 when never heard.
    std::string toJson (const View& view, int64_t nowMs);

    const char* lightName (Light light);        // "rec", "play", "off"
    const char* lightName (const View& view);   // the same, or "unknown"

    // The small file that keeps studio, brightness and mode across restarts; never a password.
    // With MQTT it also keeps the studios whose Home Assistant entities stand on the broker
    // ("mqtt-studios=1,3"), so a later start can remove those it no longer shows.
    std::string savedText (const lampcore::LampState& lamp, const std::set<int>& mqttStudios = {});
    void applySaved (lampcore::LampState& lamp, const std::string& text);
    std::set<int> savedMqttStudios (const std::string& text);

    // $XDG_STATE_HOME/tolvo-lamp/state, else ~/.local/state/tolvo-lamp/state (macOS: ~/Library/Application Support/tolvo-lamp/state).
    std::string defaultStatePath (const char* xdgStateHome, const char* home);

}   // namespace tolvolamp
