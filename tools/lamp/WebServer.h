#pragma once

#include "Board.h"

#include <functional>
#include <memory>
#include <string>

// The read-only page: GET (and HEAD) of the page, its event stream, a JSON state and /health
// (the lamp's UDP rounds), nothing else.
namespace tolvolamp
{

    struct WebOptions
    {
        std::string address = "127.0.0.1";   // the one address it binds to
        int port = 8080;                     // 0 picks a free port, see port()
        bool allStudios = false;             // serve /studio/1..5, not only the lamp's own studio
        int maxViewers = 64;                 // open event streams; more get 503
        int maxViewersPerAddress = 8;        // open event streams from one address; more get 503
        int maxConnectionsPerAddress = 16;   // connections from one address being served at once (never fewer than
                                             // its viewers and the spare threads); more are closed at once
        bool freeBind = false;               // listen on the address before it is on this computer (IP_FREEBIND)
        int listenBacklog = 512;             // connections waiting to be accepted
        int spareThreads = 8;                // for pages, states and turning viewers away
        int heartbeatMs = 10000;             // an event on a quiet stream: the page knows the lamp is there
        int timeoutSeconds = 3;              // reading a request, writing to a viewer
        int keepAliveSeconds = 5;            // an idle connection is kept this long (and says so)
        int keepAliveRequests = 20;          // requests on one connection
        int userTimeoutMs = 20000;           // a vanished viewer's unacknowledged data: given up on after this

        // The MQTT link's state for /health ({"connected":…}), when there is one: reported,
        // never judged, so a broker that is away does not fail the lamp's health check.
        std::function<std::string()> mqttHealth;
    };

    class WebServer
    {
    public:
        WebServer (WebOptions, Board&);
        ~WebServer();   // stops serving and ends every stream

        WebServer (const WebServer&) = delete;
        WebServer& operator= (const WebServer&) = delete;

        bool open();   // binds; false with lastError() on failure
        std::string lastError() const;
        int port() const;

        void start();   // serves on a thread of its own
        void stop();    // within about 100 ms, whatever the clients do

        int viewers() const;   // event streams open now

        // True from start() while the library's accept loop runs: it leaves that loop on errors
        // it does not retry, and a lamp whose page is gone must not pass for a running one.
        bool listening() const;

    private:
        struct Impl;
        std::unique_ptr<Impl> impl;
    };

}   // namespace tolvolamp
