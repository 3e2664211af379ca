/*
 * Turns the lamp's views into retained MQTT messages and decides when each must go out, after
 * checking the broker's URL and the names used in topics. show() keeps the newest state and
 * recompute() turns it into one entry per topic through put() and remove(), which mark an entry
 * dirty only when it changes. due() recomputes with the current time, hands out the dirty and
 * refreshable entries in a fixed order and marks them sent, while nextDueAt() tells the caller how
 * long it may sleep. Nothing here locks, so one thread must make all the calls on a Bridge.
 */
#include "MqttBridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>
#include <cctype>

namespace tolvolamp::mqtt
{

    namespace
    {
        // The lambda takes unsigned char because std::isdigit is undefined for a negative char,
        // which a byte above 0x7f can be. Empty text is refused explicitly, as all_of is true for
        // an empty range.
        bool isDigits (const std::string& text)
        {
            return ! text.empty() && std::all_of (text.begin(), text.end(), [] (unsigned char c)
                                                  {
                                                      return std::isdigit (c) != 0;
                                                  });
        }

        bool isHostName (const std::string& host)
        {
            // A DNS name or an IPv4 address: letters, digits, '-' and '.', no empty label.
            if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' || host.find ("..") != std::string::npos)
                return false;

            return std::all_of (host.begin(), host.end(), [] (unsigned char c)
                                {
                                    return std::isalnum (c) != 0 || c == '-' || c == '.';
                                });
        }

        // Checks the characters and the length, not the grouping. 45 characters hold the longest
        // IPv6 text, the form with an IPv4 tail; a zone such as %eth0 is refused because of its %.
        bool isIpv6Literal (const std::string& host)
        {
            return ! host.empty() && host.size() <= 45 && std::all_of (host.begin(), host.end(), [] (unsigned char c)
                                                                       {
                                                                           return std::isxdigit (c) != 0 || c == ':' || c == '.';
                                                                       });
        }

        // The enum sensor's options: Home Assistant refuses a state that is not listed, so
        // whatever lightWord() can return must stand here too.
        const std::vector<std::string> lightWords { "rec", "play", "off", "unknown" };

        // The fields both discovery configs share. Both entities read the same light topic and
        // name the same device, and what keeps their ids apart: lamp "booth", studio 2 and "light"
        // give the unique_id "tolvo_booth_studio2_light". Changing that pattern makes Home
        // Assistant see new entities.
        nlohmann::json common (const Names& names, int studio, const char* what)
        {
            const auto id = "studio" + std::to_string (studio) + "_" + what;
            nlohmann::json device = {
                { "identifiers", nlohmann::json::array ({ "tolvo_" + names.lamp }) },
                { "name", "Tolvo lamp " + names.lamp },
                { "manufacturer", "Tolvo" },
                { "model", "tolvo-lamp" },
            };

            if (! names.version.empty())
                device["sw_version"] = names.version;

            if (! names.pageUrl.empty())
                device["configuration_url"] = names.pageUrl;

            return {
                { "unique_id", "tolvo_" + names.lamp + "_" + id },
                { "state_topic", names.lightTopic (studio) },
                { "availability_topic", names.availabilityTopic() },
                { "payload_available", "online" },
                { "payload_not_available", "offline" },
                { "expire_after", expirySeconds },
                { "qos", 1 },
                { "icon", "mdi:record-rec" },
                { "device", device },
                { "origin", { { "name", "tolvo-lamp" } } },
            };
        }
    }

    std::optional<BrokerUrl> parseUrl (const std::string& text, std::string& why)
    {
        BrokerUrl url;
        std::string rest;

        if (text.rfind ("mqtt://", 0) == 0)
            rest = text.substr (7);
        else if (text.rfind ("mqtts://", 0) == 0)
        {
            url.tls = true;
            url.port = 8883;
            rest = text.substr (8);
        }
        else
        {
            why = "must begin with mqtt:// or mqtts://";
            return std::nullopt;
        }

        // Tested before the host is looked at, so that a login gets this answer and its text never
        // reaches the host or port messages below, which repeat what they refuse.
        if (rest.find ('@') != std::string::npos)
        {
            why = "takes no user or password (use --mqtt-user and --mqtt-password-file)";
            return std::nullopt;
        }

        if (rest.find_first_of ("/?#") != std::string::npos)
        {
            why = "takes a host and a port only, no path";
            return std::nullopt;
        }

        std::string port;

        // Brackets keep the address's own colons apart from the port's. "[::1]:1884" has its ] at
        // 4, so the host is the 3 characters from 1, "::1", and the port starts at 6.
        if (! rest.empty() && rest.front() == '[')
        {
            const auto close = rest.find (']');

            if (close == std::string::npos)
            {
                why = "has an IPv6 address without its closing ]";
                return std::nullopt;
            }

            url.host = rest.substr (1, close - 1);

            if (close + 1 < rest.size())
            {
                if (rest[close + 1] != ':')
                {
                    why = "has something after the IPv6 address that is not :port";
                    return std::nullopt;
                }

                port = rest.substr (close + 2);

                if (port.empty())
                {
                    why = "has an empty port";
                    return std::nullopt;
                }
            }

            if (! isIpv6Literal (url.host))
            {
                why = "has no IPv6 address between [ and ]";
                return std::nullopt;
            }
        }
        else
        {
            // The first colon ends the host, so an IPv6 address without brackets is refused:
            // "fe80::1" splits into the host "fe80" and the port ":1", which is not a number. With
            // no colon, substr takes the whole rest.
            const auto colon = rest.find (':');
            url.host = rest.substr (0, colon);

            if (colon != std::string::npos)
            {
                port = rest.substr (colon + 1);

                if (port.empty())
                {
                    why = "has an empty port";
                    return std::nullopt;
                }
            }

            if (! isHostName (url.host))
            {
                why = url.host.empty() ? "names no host" : "has a host that is not a name or an address: " + url.host;
                return std::nullopt;
            }
        }

        if (! port.empty())
        {
            // At most five digits reach std::stoi, so it can neither throw nor overflow; 99999 is
            // the largest it sees. Anything else becomes 0 and is refused with the out-of-range
            // values below.
            const auto value = isDigits (port) && port.size() <= 5 ? std::stoi (port) : 0;

            if (value < 1 || value > 65535)
            {
                why = "has a port that is not 1..65535: " + port;
                return std::nullopt;
            }

            url.port = value;
        }

        return url;
    }

    std::string shownUrl (const std::string& text)
    {
        const auto scheme = text.find ("://");
        const auto at = text.rfind ('@');

        if (at == std::string::npos)
            return text;

        const auto loginFrom = scheme == std::string::npos ? 0 : scheme + 3;
        return at < loginFrom ? text : text.substr (0, loginFrom) + "\u2026" + text.substr (at);
    }

    std::string lampName (const std::string& given)
    {
        std::string name;

        for (const unsigned char c : given)
        {
            const auto lower = (char) std::tolower (c);

            if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '-')
                name += lower;
        }

        // Cut after the filtering, so the 64 count only characters that are kept. They are all
        // ASCII by now, so the cut cannot split a multi-byte character.
        return name.substr (0, 64);
    }

    // The first test that fails sets why, and the order matters: front() and back() need the empty
    // prefix ruled out before them. A space fails too, as the printable range here starts at 0x21.
    bool validPrefix (const std::string& prefix, std::string& why)
    {
        if (prefix.empty())
            why = "is empty";
        else if (prefix.find_first_of ("+#") != std::string::npos)
            why = "has a wildcard (+ or #)";
        else if (prefix.front() == '/' || prefix.back() == '/' || prefix.find ("//") != std::string::npos)
            why = "has an empty level (a / at either end, or //)";
        else if (std::any_of (prefix.begin(), prefix.end(), [] (unsigned char c)
                              {
                                  return c < 0x21 || c > 0x7e;
                              }))
            why = "has a character outside printable ASCII";
        else if (prefix.size() > 200)
            why = "is longer than 200 characters";
        else
            return true;

        return false;
    }

    //==============================================================================
    std::string Names::availabilityTopic() const { return prefix + "/" + lamp + "/availability"; }
    std::string Names::lightTopic (int studio) const { return prefix + "/" + lamp + "/studio" + std::to_string (studio) + "/light"; }
    std::string Names::brightnessTopic() const { return prefix + "/" + lamp + "/brightness"; }
    std::string Names::modeTopic() const { return prefix + "/" + lamp + "/mode"; }
    std::string Names::clientId() const { return "tolvo-lamp-" + lamp; }

    // Home Assistant's discovery layout: prefix, component, node id, object id, "config". The ids
    // may hold only letters, digits, _ and -, which is why lamp must come from lampName().
    std::string Names::lightConfigTopic (int studio) const
    {
        return discoveryPrefix + "/sensor/tolvo_" + lamp + "/studio" + std::to_string (studio) + "_light/config";
    }

    std::string Names::recordingConfigTopic (int studio) const
    {
        return discoveryPrefix + "/binary_sensor/tolvo_" + lamp + "/studio" + std::to_string (studio) + "_recording/config";
    }

    //==============================================================================
    std::string lightWord (const View& view, int64_t nowMs)
    {
        if (! view.known)
            return "unknown";

        // The rule of the page's NO SIGNAL, worked out here with this thread's own clock: a
        // lamp thread that stopped publishing must not leave "rec" standing either.
        if (view.light != Light::off && nowMs - view.lastHeardMs >= signalLostAfterMs)
            return "unknown";

        return lightName (view.light);
    }

    std::string lightConfig (const Names& names, int studio)
    {
        auto config = common (names, studio, "light");
        config["name"] = "Studio " + std::to_string (studio) + " light";
        config["device_class"] = "enum";
        config["options"] = lightWords;
        return config.dump();
    }

    // Both "play" and "off" give OFF here.
    std::string recordingConfig (const Names& names, int studio)
    {
        auto config = common (names, studio, "recording");
        config["name"] = "Studio " + std::to_string (studio) + " recording";
        // A binary sensor takes only its two payloads (or "None": unknown): the template turns
        // the light's four words into those, and "unknown" is never taken for "not recording".
        config["value_template"] = "{% if value == 'rec' %}ON{% elif value == 'unknown' %}None{% else %}OFF{% endif %}";
        config["payload_on"] = "ON";
        config["payload_off"] = "OFF";
        return config.dump();
    }

    // On the same topic as the constructor's "online", so the one replaces the other on the
    // broker. It has no expiry: "offline" stands until the program connects again.
    Message will (const Names& names)
    {
        return { names.availabilityTopic(), "offline", 1, true, 0 };
    }

    //==============================================================================
    Bridge::Bridge (Names names, std::set<int> announcedBefore)
        : topicNames (std::move (names)), toForget (std::move (announcedBefore))
    {
        // The entry is dirty by default, so "online" waits here for the first connection. names
        // has been moved from by now; only topicNames may be read.
        topics[topicNames.availabilityTopic()].message = { topicNames.availabilityTopic(), "online", 1, true, 0 };
    }

    // Stores the newest message of a topic. An equal one changes nothing, not even sentMs, so the
    // repeated calls from recompute() neither publish again nor push back a refresh. A topic under
    // removal is always taken, which is how a studio that comes back gets its topics again.
    void Bridge::put (Message message, bool refresh, int64_t nowMs)
    {
        auto& entry = topics[message.topic];

        if (! entry.removal && entry.message == message)
            return;

        // A light that changes is news now; its next refresh counts from here.
        entry.dirty = true;
        entry.refresh = refresh;
        entry.removal = false;
        entry.message = std::move (message);
        entry.sentMs = nowMs;
    }

    // The entry stays in the map as an empty retained message after it is sent, so connected()
    // makes the removal due again with the rest. The early return keeps repeated calls from
    // sending it twice on one connection.
    void Bridge::remove (const std::string& topic)
    {
        auto& entry = topics[topic];

        if (entry.removal)
            return;

        entry.message = { topic, "", 1, true, 0 };
        entry.dirty = true;
        entry.refresh = false;
        entry.removal = true;
    }

    void Bridge::show (const Shown& shown, int64_t nowMs)
    {
        latest = shown;
        recompute (nowMs);
    }

    // Brings the entries in line with the latest state at nowMs. It can run as often as wanted,
    // since put() and remove() ignore what has not changed; due() relies on that to let a light go
    // stale without a new show().
    void Bridge::recompute (int64_t nowMs)
    {
        if (! latest)
            return;

        std::set<int> now;

        for (const auto& view : latest->studios)
            now.insert (view.studio);

        // A studio no longer shown (the lamp moved, or a previous run showed it): its entities
        // and its retained light go, so no ghost remains in Home Assistant.
        toForget.insert (shownStudios.begin(), shownStudios.end());

        for (const int studio : toForget)
        {
            // Going from studio 2 to studio 3, toForget is {2}: its three topics are removed and
            // 3's are made below. A studio shown before and now is skipped, so its entities stay.
            if (now.count (studio) != 0)
                continue;

            remove (topicNames.lightConfigTopic (studio));
            remove (topicNames.recordingConfigTopic (studio));
            remove (topicNames.lightTopic (studio));
        }

        // From here the removal entries in topics carry what is still to be deleted; announced()
        // therefore looks at both.
        toForget.clear();
        shownStudios = now;

        for (const auto& view : latest->studios)
        {
            // A config never changes while the program runs: it is made once per studio shown.
            if (const auto found = topics.find (topicNames.lightConfigTopic (view.studio)); found == topics.end() || found->second.removal)
            {
                // The light's config stands for both in the test above, so the two must be made
                // and removed together.
                put ({ topicNames.lightConfigTopic (view.studio), lightConfig (topicNames, view.studio), 1, true, 0 }, false, nowMs);
                put ({ topicNames.recordingConfigTopic (view.studio), recordingConfig (topicNames, view.studio), 1, true, 0 }, false, nowMs);
            }

            put ({ topicNames.lightTopic (view.studio), lightWord (view, nowMs), 1, true, expirySeconds }, true, nowMs);
        }

        // Brightness and mode neither expire nor refresh: they go out when they change and after
        // each connect. Any mode other than 1 reads "classic".
        put ({ topicNames.brightnessTopic(), std::to_string (latest->brightness), 1, true, 0 }, false, nowMs);
        put ({ topicNames.modeTopic(), latest->mode == 1 ? "pulse" : "classic", 1, true, 0 }, false, nowMs);
    }

    void Bridge::connected (int64_t)
    {
        online = true;

        // A broker that restarted may have lost every retained message, and whatever was in
        // flight when the link broke may never have arrived: all of it goes again.
        for (auto& [topic, entry] : topics)
            entry.dirty = true;
    }

    void Bridge::disconnected()
    {
        online = false;
    }

    std::vector<Message> Bridge::due (int64_t nowMs)
    {
        std::vector<Message> out;

        if (! online)
            return out;

        // Before the entries are picked, so that a light gone stale by nowMs goes out as "unknown"
        // in this batch and not as a refreshed "rec".
        recompute (nowMs);

        // Configs before the states they describe, and "online" last: an entity that appears
        // finds its state already there.
        std::vector<Entry*> order;

        // The pointers stay valid because a std::map does not move its elements and nothing is
        // added or erased until the end of this method.
        for (auto& [topic, entry] : topics)
            if (entry.dirty || (entry.refresh && nowMs - entry.sentMs >= refreshEveryMs))
                order.push_back (&entry);

        const auto rank = [this] (const Entry* e)
        {
            if (e->message.topic == topicNames.availabilityTopic())
                return 2;

            // The "/" is part of the match, so a topic under "homeassistant2" does not pass for a
            // config.
            return e->message.topic.rfind (topicNames.discoveryPrefix + "/", 0) == 0 ? 0 : 1;
        };

        // By rank, then by topic, the order the map gave them in. (Not stable_sort: its
        // temporary buffer comes from operator new and goes back through free in this
        // standard library, which AddressSanitizer reports as a mismatch.)
        std::sort (order.begin(), order.end(), [&] (const Entry* a, const Entry* b)
                   {
                       const int rankA = rank (a), rankB = rank (b);
                       return std::tie (rankA, a->message.topic) < std::tie (rankB, b->message.topic);
                   });

        for (auto* entry : order)
        {
            // Counted as sent once handed out; nothing reports a failed publish back, and only
            // connected() makes it due again. The refresh runs from here: sent at 10000, a light
            // is due again at 40000.
            out.push_back (entry->message);
            entry->dirty = false;
            entry->sentMs = nowMs;
        }

        return out;
    }

    // The earliest of all candidates, which may be now or already past. Call it after due() with
    // the same nowMs: it does not recompute, and a light already past its limit adds no time of
    // its own.
    std::optional<int64_t> Bridge::nextDueAt (int64_t nowMs) const
    {
        if (! online)
            return std::nullopt;

        std::optional<int64_t> next;
        const auto consider = [&] (int64_t at)
        {
            next = next ? std::min (*next, at) : at;
        };

        for (const auto& [topic, entry] : topics)
        {
            if (entry.dirty)
                consider (nowMs);
            else if (entry.refresh)
                consider (entry.sentMs + refreshEveryMs);
        }

        if (latest)
            for (const auto& view : latest->studios)
                if (view.known && view.light != Light::off && nowMs - view.lastHeardMs < signalLostAfterMs)
                    consider (view.lastHeardMs + signalLostAfterMs);

        return next;
    }

    // Built straight from shownStudios; topics stays as it is and the connection is not checked,
    // so the caller must send these while the link still stands.
    std::vector<Message> Bridge::goodbye() const
    {
        std::vector<Message> out;

        for (const int studio : shownStudios)
            out.push_back ({ topicNames.lightTopic (studio), "unknown", 1, true, expirySeconds });

        out.push_back ({ topicNames.availabilityTopic(), "offline", 1, true, 0 });
        return out;
    }

    // With studio 2 shown and the removal of 4 not yet handed out, this gives {2, 4}, and {2}
    // after due(). A reconnect makes the removal dirty again and brings 4 back.
    std::set<int> Bridge::announced() const
    {
        auto studios = shownStudios;
        studios.insert (toForget.begin(), toForget.end());

        // A removal not yet delivered: a later start must still remove it.
        for (const auto& [topic, entry] : topics)
            if (entry.removal && entry.dirty)
                for (int s = lampcore::minStudio; s <= lampcore::maxStudio; ++s)
                    if (topic == topicNames.lightConfigTopic (s))
                        studios.insert (s);

        return studios;
    }

    //==============================================================================
    void Backoff::failed (int64_t nowMs)
    {
        nextMs = nowMs + delayMs;
        delayMs = std::min (delayMs * 2, longestRetryMs);
    }

    // The reset comes before failed(), so a connection that held for 10 s is retried after 1 s.
    // One that ended sooner goes on from the delay reached: at 8 s it waits 8 and the next wait is
    // 16.
    void Backoff::lost (int64_t connectedAtMs, int64_t nowMs)
    {
        if (nowMs - connectedAtMs >= stableAfterMs)
            delayMs = firstRetryMs;

        failed (nowMs);
    }

}   // namespace tolvolamp::mqtt
