// The MQTT bridge's decisions, in simulated time: what goes to the broker when, the light's
// word once the plug-in falls silent, one value per topic while the broker is away, the
// reconnect's back-off, Home Assistant's discovery payloads and the removal of studios no
// longer shown.
#include "Board.h"
#include "LampModel.h"
#include "MqttBridge.h"
#include "StateFile.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace tolvolamp;
using namespace tolvolamp::mqtt;
using lampcore::Light;

namespace
{
    constexpr int64_t t0 = 1'000'000;

    Names booth()
    {
        Names n;
        n.lamp = "booth";
        n.version = "1.2.3";
        n.pageUrl = "http://192.168.4.20:8080/";
        return n;
    }

    View heard (int studio, Light light, int64_t atMs)
    {
        View v;
        v.studio = studio;
        v.known = true;
        v.light = light;
        v.lastHeardMs = atMs;
        return v;
    }

    View unheard (int studio)
    {
        View v;
        v.studio = studio;
        return v;
    }

    Shown showing (std::vector<View> views, int brightness = 100, int mode = 0)
    {
        Shown s;
        s.studios = std::move (views);
        s.brightness = brightness;
        s.mode = mode;
        return s;
    }

    std::map<std::string, Message> byTopic (const std::vector<Message>& messages)
    {
        std::map<std::string, Message> out;

        for (const auto& m : messages)
            out[m.topic] = m;

        return out;
    }

    std::string payloadOf (const std::vector<Message>& messages, const std::string& topic)
    {
        const auto all = byTopic (messages);
        const auto found = all.find (topic);
        return found == all.end() ? std::string ("<none>") : found->second.payload;
    }
}

TEST (LampMqtt, BrokerUrlsAreReadStrictly)
{
    struct Case
    {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        int port;
    };

    const std::vector<Case> cases {
        { "mqtt://broker.local", true, false, "broker.local", 1883 },
        { "mqtt://192.168.4.2:1884", true, false, "192.168.4.2", 1884 },
        { "mqtts://broker", true, true, "broker", 8883 },
        { "mqtts://broker:8884", true, true, "broker", 8884 },
        { "mqtt://[::1]:1883", true, false, "::1", 1883 },
        { "mqtt://[fd00::2]", true, false, "fd00::2", 1883 },
        { "http://broker", false, false, "", 0 },
        { "broker:1883", false, false, "", 0 },
        { "mqtt://", false, false, "", 0 },
        { "mqtt://:1883", false, false, "", 0 },
        { "mqtt://broker:", false, false, "", 0 },
        { "mqtt://broker:0", false, false, "", 0 },
        { "mqtt://broker:65536", false, false, "", 0 },
        { "mqtt://broker:12a", false, false, "", 0 },
        { "mqtt://user:secret@broker", false, false, "", 0 },   // a password on the command line: refused
        { "mqtt://broker/topic", false, false, "", 0 },
        { "mqtt://bro ker", false, false, "", 0 },
        { "mqtt://broker..local", false, false, "", 0 },
        { "mqtt://[::1", false, false, "", 0 },
        { "mqtt://[::1]x", false, false, "", 0 },
        { "mqtt://[zz]", false, false, "", 0 },
        { "MQTT://broker", false, false, "", 0 },
    };

    for (const auto& c : cases)
    {
        std::string why;
        const auto url = parseUrl (c.text, why);
        EXPECT_EQ (url.has_value(), c.ok) << c.text;

        if (url && c.ok)
        {
            EXPECT_EQ (url->tls, c.tls) << c.text;
            EXPECT_EQ (url->host, c.host) << c.text;
            EXPECT_EQ (url->port, c.port) << c.text;
        }
        else
        {
            EXPECT_FALSE (why.empty()) << c.text;
        }
    }

    std::string why;
    parseUrl ("mqtt://a:b@broker", why);
    EXPECT_NE (why.find ("--mqtt-password-file"), std::string::npos) << why;

    // What a refusal may show of a URL: never the login in it.
    EXPECT_EQ (shownUrl ("mqtt://user:s3cret@broker:1883"), "mqtt://\u2026@broker:1883");
    EXPECT_EQ (shownUrl ("mqtt://us@er:s3cret@broker"), "mqtt://\u2026@broker");
    EXPECT_EQ (shownUrl ("s3cret@broker"), "\u2026@broker");
    EXPECT_EQ (shownUrl ("mqtt://broker"), "mqtt://broker");
}

TEST (LampMqtt, NamesAndPrefixesBrokersAndHomeAssistantTake)
{
    const std::vector<std::pair<std::string, std::string>> names {
        { "booth", "booth" },
        { "Booth-PC.local", "booth-pclocal" },
        { "studio_2 door", "studio_2door" },
        { "Ünïcødé", "ncd" },
        { "+#/", "" },
        { std::string (100, 'a'), std::string (64, 'a') },
    };

    for (const auto& [given, expected] : names)
        EXPECT_EQ (lampName (given), expected) << given;

    const std::vector<std::pair<std::string, bool>> prefixes {
        { "tolvo-lamp", true },
        { "house/studio/lamps", true },
        { "", false },
        { "a/+/b", false },
        { "a/#", false },
        { "/lamps", false },
        { "lamps/", false },
        { "a//b", false },
        { "with space", false },
        { std::string ("a\0b", 3), false },
    };

    for (const auto& [prefix, ok] : prefixes)
    {
        std::string why;
        EXPECT_EQ (validPrefix (prefix, why), ok) << prefix;
        EXPECT_EQ (why.empty(), ok) << prefix;
    }
}

TEST (LampMqtt, TheLightsWordIsUnknownUntilHeardAndOnceTheRepeatsStop)
{
    struct Case
    {
        const char* what;
        View view;
        int64_t nowMs;
        const char* word;
    };

    const std::vector<Case> cases {
        { "never heard", unheard (1), t0, "unknown" },
        { "rec just heard", heard (1, Light::recording, t0), t0, "rec" },
        { "play just heard", heard (1, Light::playing, t0), t0 + 1000, "play" },
        { "off just heard", heard (1, Light::off, t0), t0, "off" },
        { "rec, repeats due but not yet missing", heard (1, Light::recording, t0), t0 + signalLostAfterMs - 1, "rec" },
        { "rec, NO SIGNAL", heard (1, Light::recording, t0), t0 + signalLostAfterMs, "unknown" },
        { "play, NO SIGNAL", heard (1, Light::playing, t0), t0 + signalLostAfterMs + 5, "unknown" },
        { "off is sent once: silence after it is normal", heard (1, Light::off, t0), t0 + 10 * signalLostAfterMs, "off" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (lightWord (c.view, c.nowMs), c.word) << c.what;
}

TEST (LampMqtt, TopicsFollowTheLightAndNothingIsSentWhileTheBrokerIsAway)
{
    Bridge bridge (booth(), {});
    const auto light = booth().lightTopic (2);
    EXPECT_EQ (light, "tolvo-lamp/booth/studio2/light");

    bridge.show (showing ({ heard (2, Light::recording, t0) }), t0);
    EXPECT_TRUE (bridge.due (t0).empty());
    EXPECT_FALSE (bridge.nextDueAt (t0).has_value());

    // The broker is away for the whole take: every change replaces the last, one entry per topic.
    for (int i = 0; i < 1000; ++i)
    {
        const auto at = t0 + 100 * i;
        bridge.show (showing ({ heard (2, i % 2 == 0 ? Light::recording : Light::playing, at) }, i % 101, i % 2), at);
    }

    const auto stored = bridge.storedTopics();
    EXPECT_EQ (stored, 6u);   // availability, two configs, the light, brightness, mode

    const auto later = t0 + 100 * 1000;
    bridge.show (showing ({ heard (2, Light::off, later) }, 40, 1), later);
    EXPECT_EQ (bridge.storedTopics(), stored);

    bridge.connected (later);
    const auto sent = bridge.due (later);
    ASSERT_EQ (sent.size(), stored);
    EXPECT_EQ (payloadOf (sent, light), "off");
    EXPECT_EQ (payloadOf (sent, "tolvo-lamp/booth/brightness"), "40");
    EXPECT_EQ (payloadOf (sent, "tolvo-lamp/booth/mode"), "pulse");
    EXPECT_EQ (payloadOf (sent, "tolvo-lamp/booth/availability"), "online");

    // Configs first, then the states, "online" last; all retained at QoS 1; only the light expires.
    EXPECT_NE (sent.front().topic.find ("homeassistant/"), std::string::npos);
    EXPECT_EQ (sent.back().topic, "tolvo-lamp/booth/availability");

    for (const auto& m : sent)
    {
        EXPECT_TRUE (m.retain) << m.topic;
        EXPECT_EQ (m.qos, 1) << m.topic;
        EXPECT_EQ (m.expirySeconds, m.topic == light ? expirySeconds : 0) << m.topic;
    }

    EXPECT_TRUE (bridge.due (later + 1).empty());

    // A change goes out alone, at once.
    bridge.show (showing ({ heard (2, Light::recording, later + 500) }, 40, 1), later + 500);
    EXPECT_EQ (bridge.nextDueAt (later + 500), later + 500);
    const auto change = bridge.due (later + 500);
    ASSERT_EQ (change.size(), 1u);
    EXPECT_EQ (change[0].topic, light);
    EXPECT_EQ (change[0].payload, "rec");

    // A repeat of the same light (only the heard time moves) sends nothing.
    bridge.show (showing ({ heard (2, Light::recording, later + 5500) }, 40, 1), later + 5500);
    EXPECT_TRUE (bridge.due (later + 5500).empty());
}

TEST (LampMqtt, EveryStateGoesAgainAfterAReconnectAndTheLightPeriodically)
{
    Bridge bridge (booth(), {});
    bridge.show (showing ({ heard (1, Light::recording, t0) }), t0);
    bridge.connected (t0);
    const auto first = bridge.due (t0);
    ASSERT_FALSE (first.empty());

    bridge.disconnected();
    bridge.show (showing ({ heard (1, Light::recording, t0 + 5000) }), t0 + 5000);
    EXPECT_TRUE (bridge.due (t0 + 5000).empty());

    // The broker restarted mid-take and lost what it kept: "rec" again, and everything else.
    bridge.connected (t0 + 6000);
    const auto again = bridge.due (t0 + 6000);
    EXPECT_EQ (byTopic (again).size(), byTopic (first).size());
    EXPECT_EQ (payloadOf (again, booth().lightTopic (1)), "rec");

    // While the take goes on (repeats every 5 s), the light alone is published again every
    // refresh period, so its expiry never runs out while the program lives.
    std::vector<int64_t> refreshes;

    for (int64_t at = t0 + 6000; at <= t0 + 6000 + 3 * refreshEveryMs; at += 5000)
    {
        bridge.show (showing ({ heard (1, Light::recording, at) }), at);

        for (const auto& m : bridge.due (at))
        {
            EXPECT_EQ (m.topic, booth().lightTopic (1));
            EXPECT_EQ (m.payload, "rec");
            refreshes.push_back (at);
        }
    }

    const std::vector<int64_t> expected { t0 + 6000 + refreshEveryMs, t0 + 6000 + 2 * refreshEveryMs, t0 + 6000 + 3 * refreshEveryMs };
    EXPECT_EQ (refreshes, expected);
    EXPECT_GT (expirySeconds * 1000, refreshEveryMs);
    EXPECT_LT (expirySeconds * 1000, 2 * refreshEveryMs);
}

TEST (LampMqtt, ALitLightTurnsUnknownAfterTheNoSignalTimeWithoutAnythingShown)
{
    Bridge bridge (booth(), {});
    bridge.show (showing ({ heard (1, Light::recording, t0) }), t0);
    bridge.connected (t0);
    bridge.due (t0);

    // Nothing new from the lamp's thread at all (the plug-in's host died, or the lamp's thread
    // stalled): the bridge's own clock turns "rec" into "unknown", and says when it will.
    EXPECT_EQ (bridge.nextDueAt (t0 + 1000), t0 + signalLostAfterMs);
    EXPECT_TRUE (bridge.due (t0 + signalLostAfterMs - 1).empty());
    const auto lost = bridge.due (t0 + signalLostAfterMs);
    ASSERT_EQ (lost.size(), 1u);
    EXPECT_EQ (lost[0].payload, "unknown");

    // The plug-in is back: "rec" again.
    const auto back = t0 + signalLostAfterMs + 2000;
    bridge.show (showing ({ heard (1, Light::recording, back) }), back);
    EXPECT_EQ (payloadOf (bridge.due (back), booth().lightTopic (1)), "rec");
}

TEST (LampMqtt, ACleanStopSaysUnknownThenOfflineAndTheWillIsOffline)
{
    Bridge bridge (booth(), {});
    bridge.show (showing ({ heard (1, Light::recording, t0), heard (2, Light::playing, t0) }), t0);

    const auto last = bridge.goodbye();
    ASSERT_EQ (last.size(), 3u);
    EXPECT_EQ (last[0].payload, "unknown");
    EXPECT_EQ (last[1].payload, "unknown");
    EXPECT_EQ (last[2], (Message { "tolvo-lamp/booth/availability", "offline", 1, true, 0 }));
    EXPECT_EQ (will (booth()), last[2]);
}

namespace
{
    // What Home Assistant's MQTT discovery documents for these two platforms and the device,
    // key by key: the config topic's shape, the required state topic, and every key we rely on.
    void expectDiscoveryShape (const std::string& topic, const nlohmann::json& c, const std::string& component)
    {
        static const std::regex topicShape (R"(homeassistant/(sensor|binary_sensor)/[a-zA-Z0-9_-]+/[a-zA-Z0-9_-]+/config)");
        EXPECT_TRUE (std::regex_match (topic, topicShape)) << topic;
        EXPECT_EQ (topic.rfind ("homeassistant/" + component + "/", 0), 0u) << topic;

        for (const char* key : { "name", "unique_id", "state_topic", "availability_topic", "payload_available", "payload_not_available" })
            EXPECT_TRUE (c.contains (key) && c[key].is_string() && ! c[key].get<std::string>().empty()) << topic << " " << key;

        EXPECT_EQ (c["availability_topic"], "tolvo-lamp/booth/availability");
        EXPECT_EQ (c["payload_available"], "online");
        EXPECT_EQ (c["payload_not_available"], "offline");
        ASSERT_TRUE (c.contains ("expire_after") && c["expire_after"].is_number_integer());
        EXPECT_EQ (c["expire_after"].get<int>(), expirySeconds);
        EXPECT_GT (c["expire_after"].get<int64_t>() * 1000, refreshEveryMs);   // never expires between refreshes
        EXPECT_EQ (c["qos"], 1);

        ASSERT_TRUE (c.contains ("device") && c["device"].is_object());
        const auto& d = c["device"];
        ASSERT_TRUE (d.contains ("identifiers") && d["identifiers"].is_array() && ! d["identifiers"].empty());
        EXPECT_EQ (d["identifiers"][0], "tolvo_booth");
        EXPECT_EQ (d["name"], "Tolvo lamp booth");
        EXPECT_EQ (d["sw_version"], "1.2.3");
        EXPECT_EQ (d["configuration_url"], "http://192.168.4.20:8080/");

        // Only keys the platforms know: Home Assistant refuses a config with an unknown one.
        static const std::set<std::string> known {
            "name", "unique_id", "state_topic", "availability_topic", "payload_available", "payload_not_available",
            "expire_after", "qos", "icon", "device", "origin", "device_class", "options", "value_template", "payload_on", "payload_off"
        };

        for (const auto& [key, value] : c.items())
            EXPECT_EQ (known.count (key), 1u) << topic << " has " << key;
    }
}

TEST (LampMqtt, DiscoveryPayloadsFollowHomeAssistantsSchema)
{
    Bridge bridge (booth(), {});
    bridge.show (showing ({ heard (1, Light::off, t0), heard (2, Light::off, t0), heard (3, Light::off, t0), heard (4, Light::off, t0), heard (5, Light::off, t0) }), t0);
    bridge.connected (t0);
    const auto sent = byTopic (bridge.due (t0));
    std::set<std::string> uniqueIds;
    std::set<std::string> states;

    for (int studio = 1; studio <= 5; ++studio)
    {
        const auto sensorTopic = booth().lightConfigTopic (studio);
        const auto binaryTopic = booth().recordingConfigTopic (studio);
        ASSERT_EQ (sent.count (sensorTopic), 1u);
        ASSERT_EQ (sent.count (binaryTopic), 1u);
        EXPECT_TRUE (sent.at (sensorTopic).retain);

        const auto sensor = nlohmann::json::parse (sent.at (sensorTopic).payload);
        expectDiscoveryShape (sensorTopic, sensor, "sensor");
        EXPECT_EQ (sensor["name"], "Studio " + std::to_string (studio) + " light");
        EXPECT_EQ (sensor["state_topic"], booth().lightTopic (studio));
        EXPECT_EQ (sensor["device_class"], "enum");
        EXPECT_EQ (sensor["options"], nlohmann::json::array ({ "rec", "play", "off", "unknown" }));

        const auto binary = nlohmann::json::parse (sent.at (binaryTopic).payload);
        expectDiscoveryShape (binaryTopic, binary, "binary_sensor");
        EXPECT_EQ (binary["name"], "Studio " + std::to_string (studio) + " recording");
        EXPECT_EQ (binary["state_topic"], booth().lightTopic (studio));
        EXPECT_EQ (binary["payload_on"], "ON");
        EXPECT_EQ (binary["payload_off"], "OFF");
        const auto tpl = binary["value_template"].get<std::string>();
        EXPECT_NE (tpl.find ("'rec'"), std::string::npos);
        EXPECT_NE (tpl.find ("None"), std::string::npos);   // "unknown" is unknown, never "not recording"
        EXPECT_FALSE (binary.contains ("options"));
        EXPECT_FALSE (binary.contains ("device_class"));

        uniqueIds.insert (sensor["unique_id"].get<std::string>());
        uniqueIds.insert (binary["unique_id"].get<std::string>());
        EXPECT_EQ (sensor["device"], binary["device"]);   // one device: the lamp program
    }

    EXPECT_EQ (uniqueIds.size(), 10u);

    // Every word the light topic can carry is one of the enum sensor's options.
    for (const auto& v : { unheard (1), heard (1, Light::recording, t0), heard (1, Light::playing, t0), heard (1, Light::off, t0) })
        for (const int64_t at : { t0, t0 + signalLostAfterMs })
            states.insert (lightWord (v, at));

    EXPECT_EQ (states, (std::set<std::string> { "rec", "play", "off", "unknown" }));
}

TEST (LampMqtt, StudiosNoLongerShownLeaveNoEntitiesBehind)
{
    // A previous run showed studios 1, 3 and 4; this one shows 1 only.
    Bridge bridge (booth(), { 1, 3, 4 });
    bridge.show (showing ({ heard (1, Light::off, t0) }), t0);
    EXPECT_EQ (bridge.announced(), (std::set<int> { 1, 3, 4 }));   // until the removals are out

    bridge.connected (t0);
    const auto sent = bridge.due (t0);

    for (const int gone : { 3, 4 })
        for (const auto& topic : { booth().lightConfigTopic (gone), booth().recordingConfigTopic (gone), booth().lightTopic (gone) })
        {
            EXPECT_EQ (payloadOf (sent, topic), "") << topic;
            EXPECT_TRUE (byTopic (sent).at (topic).retain) << topic;
        }

    EXPECT_NE (payloadOf (sent, booth().lightConfigTopic (1)), "");
    EXPECT_EQ (bridge.announced(), (std::set<int> { 1 }));

    // The plug-in moves the lamp to studio 2 while it runs: studio 1's entities go, 2's come.
    bridge.show (showing ({ unheard (2) }), t0 + 1000);
    const auto moved = bridge.due (t0 + 1000);
    EXPECT_EQ (payloadOf (moved, booth().lightConfigTopic (1)), "");
    EXPECT_EQ (payloadOf (moved, booth().recordingConfigTopic (1)), "");
    EXPECT_EQ (payloadOf (moved, booth().lightTopic (1)), "");
    EXPECT_NE (payloadOf (moved, booth().lightConfigTopic (2)), "");
    EXPECT_EQ (payloadOf (moved, booth().lightTopic (2)), "unknown");
    EXPECT_EQ (bridge.announced(), (std::set<int> { 2 }));

    // And back: studio 1's config is made again, not left removed.
    bridge.show (showing ({ unheard (1) }), t0 + 2000);
    const auto back = bridge.due (t0 + 2000);
    EXPECT_NE (payloadOf (back, booth().lightConfigTopic (1)), "");
    EXPECT_EQ (payloadOf (back, booth().lightConfigTopic (2)), "");
}

TEST (LampMqtt, ReconnectsBackOffFromOneSecondDoublingToThirty)
{
    Backoff backoff;
    int64_t now = t0;
    std::vector<int64_t> gaps;
    int attempts = 0;

    // A broker that refuses every login, watched for ten minutes in 100 ms steps.
    for (int64_t lastAttempt = -1; now < t0 + 600'000; now += 100)
    {
        if (! backoff.mayTry (now))
            continue;

        if (lastAttempt >= 0)
            gaps.push_back (now - lastAttempt);

        lastAttempt = now;
        ++attempts;
        backoff.failed (now);
    }

    ASSERT_GE (gaps.size(), 8u);
    const std::vector<int64_t> start { 1000, 2000, 4000, 8000, 16000, 30000, 30000 };
    EXPECT_EQ (std::vector<int64_t> (gaps.begin(), gaps.begin() + 7), start);
    EXPECT_LE (attempts, 6 + 600 / 30 + 1);

    // A connection that stood for a while starts the schedule again; one dropped at once does not.
    backoff.lost (now - stableAfterMs, now);
    EXPECT_EQ (backoff.nextAttemptAt(), now + firstRetryMs);
    backoff.failed (now + firstRetryMs);
    const auto delay = backoff.currentDelayMs();
    backoff.lost (now + 5000, now + 5001);
    EXPECT_EQ (backoff.nextAttemptAt(), now + 5001 + delay);
}

TEST (LampStateFile, KeepsTheStudiosMqttAnnounced)
{
    lampcore::LampState lamp;
    lamp.studio = 3;
    EXPECT_EQ (savedText (lamp).find ("mqtt"), std::string::npos);   // without MQTT the file is as before

    const auto text = savedText (lamp, { 1, 3, 5 });
    EXPECT_EQ (savedMqttStudios (text), (std::set<int> { 1, 3, 5 }));
    EXPECT_EQ (savedMqttStudios ("mqtt-studios=2, 9,x,4\n"), (std::set<int> { 2, 4 }));
    EXPECT_EQ (savedMqttStudios ("studio=2\n"), std::set<int> {});

    lamptest::TempFolder folder;
    const auto path = folder.path + "/state";
    lampcore::LampState kept;
    kept.studio = 4;
    kept.brightness = 60;

    {
        // The saver knows the file's lamp; saving only the studios keeps it.
        StateSaver saver (path, nullptr, 0, 0);
        saver.known (kept, {});
        saver.saveMqttStudios ({ 2 });
        saver.flush();
        saver.saveMqttStudios ({ 2 });   // unchanged: nothing to write
        saver.flush();
        EXPECT_EQ (saver.writes(), 1);
    }

    lampcore::LampState loaded;
    std::set<int> studios;
    ASSERT_TRUE (loadState (path, loaded, &studios));
    EXPECT_EQ (loaded.studio, 4);
    EXPECT_EQ (loaded.brightness, 60);
    EXPECT_EQ (studios, (std::set<int> { 2 }));
}

TEST (LampBoard, AChangeCountsUpTheWakeDescriptorARepeatDoesNot)
{
    Board board;
    const int fd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE (fd, 0);
    board.wakeOnChange (fd);

    std::array<View, 6> views {};
    const std::array<bool, 6> untouched {};
    uint64_t count = 0;

    board.publish (views, untouched, t0);
    EXPECT_EQ (::read (fd, &count, sizeof (count)), (ssize_t) sizeof (count));

    board.publish (views, untouched, t0 + 100);   // the same views: nothing to wake for
    EXPECT_LT (::read (fd, &count, sizeof (count)), 0);

    views[1].known = true;
    views[1].light = Light::recording;
    board.publish (views, untouched, t0 + 200);
    EXPECT_EQ (::read (fd, &count, sizeof (count)), (ssize_t) sizeof (count));

    board.wakeOnChange (-1);
    ::close (fd);
}
