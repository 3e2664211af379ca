#pragma once

#include "LampModel.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the lamp tells an MQTT broker, and when, free of sockets and clocks: the link's thread
// (MqttLink) hands in what the lamp shows, the connection's ups and downs and the time, and
// gets back the messages to publish. Every rule of the bridge lives here: the light's word
// (unknown once the plug-in's repeats are missing), the newest state per topic while the
// broker is away, the periodic refresh, Home Assistant's discovery and the removal of
// studios no longer shown, and the reconnect's back-off.
namespace tolvolamp::mqtt
{

    // The broker sees a lamp program that vanished without a word (killed, crashed, its network
    // gone) within 1.5 keep-alives, and publishes its will: "offline".
    constexpr int keepAliveSeconds = 10;

    // Every retained state is published again this often, and a light's message expires a
    // little after that (MQTT 5): a retained "rec" never outlives the program that sent it by
    // more than the expiry. Home Assistant's expire_after is the same span.
    constexpr int64_t refreshEveryMs = 30000;
    constexpr int expirySeconds = 45;

    // Reconnects: 1 s, doubling to 30 s. A connection that lasted less than stableAfterMs does
    // not reset the delay, so a broker that takes the login and drops it at once is not
    // hammered either.
    constexpr int64_t firstRetryMs = 1000;
    constexpr int64_t longestRetryMs = 30000;
    constexpr int64_t stableAfterMs = 10000;

    struct BrokerUrl
    {
        bool tls = false;
        std::string host;
        int port = 1883;
    };

    // mqtt://host[:port] (1883) or mqtts://host[:port] (8883); host a name, an IPv4 address or
    // [an IPv6 one]. Nothing else: no user or password in the URL (they would be on the command
    // line), no path. Empty with why set when it is not one.
    std::optional<BrokerUrl> parseUrl (const std::string& text, std::string& why);

    // The URL as it may be shown in a message: a login someone put in it ("mqtt://u:pw@host")
    // becomes "mqtt://…@host", so the refusal does not repeat the password.
    std::string shownUrl (const std::string& text);

    // The lamp's name in topics and ids: lower case, every character outside [a-z0-9_-]
    // dropped ("Booth-PC.local" -> "booth-pclocal"). Empty when nothing is left.
    std::string lampName (const std::string& given);

    struct Names
    {
        std::string prefix = "tolvo-lamp";
        std::string discoveryPrefix = "homeassistant";
        std::string lamp;      // from lampName()
        std::string version;   // the program's, for the device's sw_version
        std::string pageUrl;   // the device's configuration_url (may be empty)

        std::string availabilityTopic() const;                 // <prefix>/<lamp>/availability
        std::string lightTopic (int studio) const;             // <prefix>/<lamp>/studio<N>/light
        std::string brightnessTopic() const;                   // <prefix>/<lamp>/brightness
        std::string modeTopic() const;                         // <prefix>/<lamp>/mode
        std::string lightConfigTopic (int studio) const;       // <discovery>/sensor/tolvo_<lamp>/studio<N>_light/config
        std::string recordingConfigTopic (int studio) const;   // <discovery>/binary_sensor/tolvo_<lamp>/studio<N>_recording/config
        std::string clientId() const;                          // tolvo-lamp-<lamp>
    };

    // A topic prefix a broker takes: not empty, no wildcards, no leading or trailing '/',
    // no empty level, printable ASCII. False with why.
    bool validPrefix (const std::string& prefix, std::string& why);

    struct Message
    {
        std::string topic;
        std::string payload;   // empty with retain: the retained message is removed
        int qos = 1;
        bool retain = true;
        int expirySeconds = 0;   // 0: none; else the MQTT 5 message expiry

        bool operator== (const Message& o) const
        {
            return topic == o.topic && payload == o.payload && qos == o.qos && retain == o.retain && expirySeconds == o.expirySeconds;
        }
    };

    // "rec", "play", "off", or "unknown": not heard since start (or since the lamp moved
    // here), or lit but not refreshed by the plug-in for the NO SIGNAL time.
    std::string lightWord (const View& view, int64_t nowMs);

    // Home Assistant's discovery configs for one studio: an enum sensor of the light and a
    // binary sensor "recording", both of one device (the lamp program).
    std::string lightConfig (const Names& names, int studio);
    std::string recordingConfig (const Names& names, int studio);

    // The last will, set before every connection.
    Message will (const Names& names);

    // What the lamp shows at one moment: the views of the studios it shows (one, or all five).
    struct Shown
    {
        std::vector<View> studios;
        int brightness = 100;
        int mode = 0;
    };

    // The publishing side's decisions. One per program; the link's thread alone calls it.
    class Bridge
    {
    public:
        // announcedBefore: the studios whose discovery configs a previous run left on the
        // broker (the state file keeps them); those no longer shown are removed.
        Bridge (Names names, std::set<int> announcedBefore);

        // What the lamp shows now. Only the newest value of each topic is kept: while the
        // broker is away nothing queues up but one value per topic.
        void show (const Shown& shown, int64_t nowMs);

        void connected (int64_t nowMs);   // every retained topic is due again
        void disconnected();              // nothing is sent until connected() again
        bool isConnected() const { return online; }

        // What to publish now (only while connected); each is taken as sent.
        std::vector<Message> due (int64_t nowMs);

        // When due() has something next without anything being shown: a refresh, or a lit light
        // turning unknown; none while disconnected or nothing waits.
        std::optional<int64_t> nextDueAt (int64_t nowMs) const;

        // The last words of a clean stop (a clean disconnect sends no will): every light
        // "unknown", then "offline".
        std::vector<Message> goodbye() const;

        // The studios whose configs stand on the broker or are still to be removed: what the
        // state file must keep, so a later start can remove them.
        std::set<int> announced() const;

        const Names& names() const { return topicNames; }

        size_t storedTopics() const { return topics.size(); }   // bounded: one entry per topic

    private:
        struct Entry
        {
            Message message;
            bool dirty = true;      // to be published
            bool refresh = false;   // published again every refreshEveryMs
            bool removal = false;   // an empty retained message: dropped once sent
            int64_t sentMs = 0;
        };

        void put (Message message, bool refresh, int64_t nowMs);
        void remove (const std::string& topic);
        void recompute (int64_t nowMs);

        Names topicNames;
        std::set<int> shownStudios;
        std::set<int> toForget;   // configs to remove: studios shown before, no longer
        std::optional<Shown> latest;
        std::map<std::string, Entry> topics;
        bool online = false;
    };

    // The reconnect schedule: at most one attempt per step, 1 s doubling to 30 s.
    class Backoff
    {
    public:
        bool mayTry (int64_t nowMs) const { return nowMs >= nextMs; }
        int64_t nextAttemptAt() const { return nextMs; }
        void failed (int64_t nowMs);                        // an attempt failed (or was refused)
        void lost (int64_t connectedAtMs, int64_t nowMs);   // a connection that stood ended
        int64_t currentDelayMs() const { return delayMs; }

    private:
        int64_t nextMs = 0;
        int64_t delayMs = firstRetryMs;
    };

}   // namespace tolvolamp::mqtt
