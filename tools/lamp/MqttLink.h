#pragma once

#include "Board.h"
#include "MqttBridge.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

// The lamp's link to an MQTT broker (libmosquitto), on a thread of its own: it reads what the
// lamp shows from the board (as a viewer of the page does), lets the bridge decide, and
// publishes. The lamp's UDP thread only counts up an eventfd; it never waits for the broker,
// and a broker that is away costs the lamp nothing.
namespace tolvolamp
{

    struct MqttOptions
    {
        mqtt::BrokerUrl url;
        std::string user;       // empty: no login
        std::string password;   // read from --mqtt-password-file; handed to the library, then wiped here
        std::string caFile;     // a private CA for mqtts://; empty: the system's
        mqtt::Names names;
        bool allStudios = false;
        std::set<int> announcedBefore;   // from the state file
    };

    struct MqttStatus
    {
        bool connected = false;
        bool mqtt5 = false;      // the protocol of the last attempt: MQTT 5, else 3.1.1
        std::string lastError;   // empty: none since the last connection
        int attempts = 0;        // connections tried so far
    };

    class MqttLink
    {
    public:
        MqttLink (MqttOptions, Board&);
        ~MqttLink();   // stop (1000 ms), unless stopped before

        MqttLink (const MqttLink&) = delete;
        MqttLink& operator= (const MqttLink&) = delete;

        // Sets the client up (TLS, login, will); false with why for what no retry can mend (a
        // CA file that cannot be read). Reaching the broker is the thread's business.
        bool open (std::string& why);

        void start();

        // A clean stop: every light "unknown" and "offline" (a clean disconnect sends no will),
        // waiting at most waitMs for the broker to take them.
        void stop (int waitMs);

        MqttStatus status() const;
        std::string healthJson() const;   // {"connected":…,"lastError":…}: for /health

        // Called on the link's thread; set them before start(). A line for the log (a lost
        // broker, a refused login: each once, not once per retry), and the studios whose
        // entities stand on the broker, for the state file.
        std::function<void (const std::string& line, bool isError)> onLine;
        std::function<void (const std::set<int>& studios)> onAnnounced;

    private:
        struct Impl;
        std::unique_ptr<Impl> impl;
    };

}   // namespace tolvolamp
