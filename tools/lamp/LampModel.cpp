/*
 * Turns datagrams and the passing of time into what a viewer sees of the lamp, and turns its
 * settings into saved text and back. A datagram changes the model through receive(), which reports
 * a reply, a settings change or a heard light; viewOf() then derives a snapshot for a given
 * moment, which toJson() prints. Staleness is worked out from the last heard time on demand, so
 * the model holds no timers. The functions take no lock, so callers sharing a model between
 * threads must hold their own.
 */
#include "LampModel.h"

#include <algorithm>
#include <sstream>

namespace tolvolamp
{

    namespace
    {
        // The values that savedText() writes from the lamp; receive() compares them before and
        // after a datagram, so a change of setup mode alone does not count as a settings change.
        struct Settings
        {
            int studio, brightness, mode;
            bool operator!= (const Settings& o) const { return studio != o.studio || brightness != o.brightness || mode != o.mode; }
        };

        Settings settingsOf (const lampcore::LampState& lamp)
        {
            return { lamp.studio, lamp.brightness, lamp.mode };
        }

        // Strips the carriage return too, so a file with CRLF line ends reads the same; text of
        // blanks alone gives an empty string.
        std::string trimmed (const std::string& text)
        {
            const auto first = text.find_first_not_of (" \t\r");
            const auto last = text.find_last_not_of (" \t\r");
            return first == std::string::npos ? std::string() : text.substr (first, last - first + 1);
        }
    }

    // Board::publish() finds changes with this, so a new View field must be compared here or a
    // change in it alone would not reach viewers.
    bool View::operator== (const View& o) const
    {
        return studio == o.studio && known == o.known && light == o.light && brightness == o.brightness && mode == o.mode
            && noSignal == o.noSignal && stale == o.stale && setupMode == o.setupMode && lastHeardMs == o.lastHeardMs;
    }

    bool showsStudio (const Model& model, int studio)
    {
        // receive() uses an accepted studio as an index into lights, so the range is checked even
        // when all studios are shown.
        if (studio < lampcore::minStudio || studio > lampcore::maxStudio)
            return false;

        return model.allStudios || studio == model.lamp.studio;
    }

    Outcome receive (Model& model, const std::string& text, int localPort, int configPort, int64_t nowMs)
    {
        Outcome outcome;
        const auto before = settingsOf (model.lamp);

        if (localPort == configPort)
        {
            outcome.reply = lampcore::answerFor (text, model.lamp, lampcore::Channel::config);
        }
        else if (const int studio = lampcore::studioForPort (localPort); showsStudio (model, studio))
        {
            if (const auto light = lampcore::lightFor (text))
            {
                auto& shown = model.lights[(size_t) studio];
                shown.light = *light;
                shown.lastHeardMs = nowMs;
                outcome.heard = true;
            }
            else
            {
                // The answer is dropped because the state port stays silent, but the call gets the
                // lamp state and may change it, which the comparison below picks up.
                lampcore::answerFor (text, model.lamp, lampcore::Channel::state);
            }
        }

        const auto after = settingsOf (model.lamp);

        if (after.studio != before.studio && ! model.allStudios)
        {
            // After a move from 1 to 3 both slots have a last heard time of 0, so viewOf() reports
            // them as unknown. With all studios shown nothing is cleared, since a move does not
            // change which lights are shown.
            model.lights[(size_t) before.studio] = {};
            model.lights[(size_t) after.studio] = {};
        }

        outcome.settingsChanged = after != before;
        return outcome;
    }

    // The limit itself counts as lost: a REC heard at 1000 is still live at 15999 and lost at
    // 16000.
    bool signalLost (const StudioLight& light, int64_t nowMs)
    {
        // OFF is sent once and then silence is normal; only a lit lamp expects the repeat.
        return light.light != Light::off && light.lastHeardMs != 0 && nowMs - light.lastHeardMs >= signalLostAfterMs;
    }

    // Both limits count from the last heard time, so a REC heard at 1000 is gone at 76000. Going
    // through signalLost() also rules out OFF and lights never heard.
    bool signalGone (const StudioLight& light, int64_t nowMs)
    {
        return signalLost (light, nowMs) && nowMs - light.lastHeardMs >= signalGoneAfterMs;
    }

    View viewOf (const Model& model, int studio, int64_t nowMs)
    {
        View view;
        view.studio = studio;
        view.brightness = model.lamp.brightness;
        view.mode = model.lamp.mode;
        view.setupMode = model.lamp.setupMode;

        // A studio outside 1 to 5 has no light to look up, so its view keeps the lamp's settings
        // with an unknown light.
        if (studio >= lampcore::minStudio && studio <= lampcore::maxStudio)
        {
            const auto& shown = model.lights[(size_t) studio];
            view.known = shown.lastHeardMs != 0;
            view.light = shown.light;
            view.noSignal = signalLost (shown, nowMs);
            view.stale = signalGone (shown, nowMs);
            view.lastHeardMs = shown.lastHeardMs;
        }

        return view;
    }

    const char* lightName (Light light)
    {
        switch (light)
        {
            case Light::recording: return "rec";
            case Light::playing: return "play";
            case Light::off: break;
        }

        // Reached for off, and also for a value outside the enum, so the caller gets a valid
        // string either way.
        return "off";
    }

    const char* lightName (const View& view)
    {
        return view.known ? lightName (view.light) : "unknown";
    }

    std::string toJson (const View& view, int64_t nowMs)
    {
        // 0 stands for never heard and becomes -1. A time slightly ahead of nowMs is held at 0, so
        // it can't be mistaken for that: heard at 5000 and asked at 4990 gives 0, not -10.
        const int64_t heardAgo = view.lastHeardMs == 0 ? -1 : std::max<int64_t> (0, nowMs - view.lastHeardMs);

        // Every value is a number, a boolean or one of a few fixed words: nothing needs escaping.
        std::ostringstream out;
        out << "{\"studio\":" << view.studio
            << ",\"light\":\"" << lightName (view) << '"'
            << ",\"brightness\":" << view.brightness
            << ",\"mode\":\"" << (view.mode == 1 ? "pulse" : "classic") << '"'
            << ",\"noSignal\":" << (view.noSignal ? "true" : "false")
            << ",\"stale\":" << (view.stale ? "true" : "false")
            << ",\"setupMode\":" << (view.setupMode ? "true" : "false")
            << ",\"heardAgoMs\":" << heardAgo
            << '}';
        return out.str();
    }

    std::string savedText (const lampcore::LampState& lamp, const std::set<int>& mqttStudios)
    {
        auto text = "# tolvo-lamp: the lamp's settings, kept across restarts\n"
                    "studio="
            + std::to_string (lamp.studio) + "\n"
                                             "brightness="
            + std::to_string (lamp.brightness) + "\n"
                                                 "mode="
            + std::to_string (lamp.mode) + "\n";

        // With no studios the line is left out, which savedMqttStudios() reads back as an empty
        // set.
        if (! mqttStudios.empty())
        {
            std::string list;

            // The set iterates in ascending order without duplicates, so 3 and 1 are written as
            // "1,3".
            for (const int studio : mqttStudios)
                list += (list.empty() ? "" : ",") + std::to_string (studio);

            text += "mqtt-studios=" + list + "\n";
        }

        return text;
    }

    std::set<int> savedMqttStudios (const std::string& text)
    {
        std::set<int> studios;
        std::istringstream lines (text);
        std::string line;

        while (std::getline (lines, line))
        {
            const auto equals = line.find ('=');

            if (line.empty() || line[0] == '#' || equals == std::string::npos || trimmed (line.substr (0, equals)) != "mqtt-studios")
                continue;

            std::istringstream items (line.substr (equals + 1));
            std::string item;
            // A later mqtt-studios line replaces an earlier one instead of adding to it.
            studios.clear();

            // Bad items are skipped one by one: "1, 9,x,3" gives 1 and 3.
            while (std::getline (items, item, ','))
                if (const auto studio = lampcore::parseInt (trimmed (item)); studio && *studio >= lampcore::minStudio && *studio <= lampcore::maxStudio)
                    studios.insert (*studio);
        }

        return studios;
    }

    // Overwrites just the values the text holds, so the lamp must already carry its defaults. An
    // out-of-range studio is ignored while brightness is clamped: studio=9 changes nothing,
    // brightness=200 becomes 100. If a key repeats, its last usable line wins.
    void applySaved (lampcore::LampState& lamp, const std::string& text)
    {
        std::istringstream lines (text);
        std::string line;

        while (std::getline (lines, line))
        {
            const auto equals = line.find ('=');

            if (line.empty() || line[0] == '#' || equals == std::string::npos)
                continue;

            const auto key = trimmed (line.substr (0, equals));
            const auto value = lampcore::parseInt (trimmed (line.substr (equals + 1)));

            // A damaged value leaves the setting as it was. A list such as "1,3" ends here too,
            // being no whole number.
            if (! value)
                continue;

            // The same rules as the datagrams that set these values.
            if (key == "studio" && *value >= lampcore::minStudio && *value <= lampcore::maxStudio)
                lamp.studio = *value;
            else if (key == "brightness")
                lamp.brightness = std::clamp (*value, lampcore::minBrightness, lampcore::maxBrightness);
            else if (key == "mode")
                lamp.mode = *value == 1 ? 1 : 0;
        }
    }

    std::string defaultStatePath (const char* xdgStateHome, const char* home)
    {
        const std::string tail = "/tolvo-lamp/state";

        // A relative path is passed over in favour of the home directory, as it would depend on
        // where the program was started.
        if (xdgStateHome != nullptr && xdgStateHome[0] == '/')
            return xdgStateHome + tail;

        // The empty result tells the caller that there is no default place for the file.
        if (home == nullptr || home[0] == 0)
            return {};

#ifdef __APPLE__
        return std::string (home) + "/Library/Application Support" + tail;
#else
        return std::string (home) + "/.local/state" + tail;
#endif
    }

}   // namespace tolvolamp
