#pragma once

#include "Board.h"
#include "LampNode.h"
#include "WebServer.h"

#include "../support/ForgedDatagram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace lamptest
{
    using Clock = std::chrono::steady_clock;

    inline sockaddr_in loopback (int port)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons ((uint16_t) port);
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        return a;
    }

    /** A UDP socket on 127.0.0.1 that plays the plug-in's side. */
    struct Udp
    {
        explicit Udp (int port = 0)
        {
            fd = socket (AF_INET, SOCK_DGRAM, 0);
            const auto local = loopback (port);
            bind (fd, (const sockaddr*) &local, sizeof (local));
        }

        ~Udp() { ::close (fd); }

        int port() const
        {
            sockaddr_in a {};
            socklen_t length = sizeof (a);
            getsockname (fd, (sockaddr*) &a, &length);
            return ntohs (a.sin_port);
        }

        void send (const std::string& text, int toPort) const
        {
            const auto to = loopback (toPort);
            sendto (fd, text.data(), text.size(), 0, (const sockaddr*) &to, sizeof (to));
        }

        std::optional<std::string> receive (int timeoutMs) const
        {
            pollfd p { fd, POLLIN, 0 };

            if (poll (&p, 1, timeoutMs) <= 0)
                return std::nullopt;

            char buffer[1500];
            const auto size = recv (fd, buffer, sizeof (buffer), 0);
            return size < 0 ? std::nullopt : std::optional<std::string> (std::string (buffer, (size_t) size));
        }

        std::optional<std::string> exchange (const std::string& text, int toPort, int timeoutMs = 2000) const
        {
            send (text, toPort);
            return receive (timeoutMs);
        }

        int fd = -1;
    };

    /** A raw TCP connection, for requests no well-behaved client would send. */
    struct Tcp
    {
        // From a local address of its own when given one (another host on loopback).
        explicit Tcp (int port, const char* from = nullptr)
        {
            fd = socket (AF_INET, SOCK_STREAM, 0);

            if (from != nullptr)
            {
                sockaddr_in local {};
                local.sin_family = AF_INET;
                inet_pton (AF_INET, from, &local.sin_addr);
                bind (fd, (const sockaddr*) &local, sizeof (local));
            }

            const auto to = loopback (port);
            connected = connect (fd, (const sockaddr*) &to, sizeof (to)) == 0;
        }

        ~Tcp()
        {
            if (fd >= 0)
                ::close (fd);
        }

        bool write (const std::string& bytes) const
        {
            size_t done = 0;

            while (done < bytes.size())
            {
                const auto n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);

                if (n <= 0)
                    return false;

                done += (size_t) n;
            }

            return true;
        }

        // Reads until `until` is in what came, the peer closes or the time runs out.
        std::string read (int timeoutMs, const std::string& until = {}) const
        {
            std::string got;
            const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

            while (Clock::now() < deadline && (until.empty() || got.find (until) == std::string::npos))
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
                pollfd p { fd, POLLIN, 0 };

                if (poll (&p, 1, (int) std::max<int64_t> (left, 0)) <= 0)
                    break;

                char buffer[4096];
                const auto n = recv (fd, buffer, sizeof (buffer), 0);

                if (n <= 0)
                    break;

                got.append (buffer, (size_t) n);
            }

            return got;
        }

        // After read(): whether it ended because the peer hung up, not because the time ran out.
        bool closedByPeer() const
        {
            char byte;
            return recv (fd, &byte, 1, MSG_DONTWAIT) == 0;
        }

        // Closes with a reset instead of a goodbye: the way a tablet that lost its Wi-Fi vanishes.
        void vanish()
        {
            linger hard { 1, 0 };
            setsockopt (fd, SOL_SOCKET, SO_LINGER, &hard, sizeof (hard));
            ::close (fd);
            fd = -1;
        }

        int fd = -1;
        bool connected = false;
    };

    inline std::string get (const std::string& path)
    {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    }

    inline int statusOf (const std::string& response)
    {
        if (response.rfind ("HTTP/1.1 ", 0) != 0 || response.size() < 12)
            return 0;

        return std::atoi (response.c_str() + 9);
    }

    /** Waits for a condition another thread makes true; fails the test at the deadline. */
    inline bool eventually (const std::function<bool()>& condition, int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! condition())
        {
            if (Clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        return true;
    }

    /** Lamp options for tests: a free configuration port, no announcements unless asked. */
    inline tolvolamp::NodeOptions lampOptions()
    {
        tolvolamp::NodeOptions o;
        o.configPort = 0;
        o.announceIntervalMs = 0;
        return o;
    }

    /** Page options for tests: a free port, short timeouts so stuck clients go quickly. */
    inline tolvolamp::WebOptions webOptions()
    {
        tolvolamp::WebOptions o;
        o.port = 0;
        o.timeoutSeconds = 1;
        return o;
    }

    /** The program's two halves running on loopback. */
    struct RunningLamp
    {
        explicit RunningLamp (tolvolamp::NodeOptions lampOptionsToUse = lampOptions(),
                              tolvolamp::WebOptions webOptionsToUse = webOptions())
            : lamp (lampOptionsToUse, board), web (webOptionsToUse, board)
        {
        }

        bool start()
        {
            if (! lamp.open() || ! web.open())
                return false;

            lamp.start();
            web.start();
            return true;
        }

        std::string request (const std::string& bytes, int timeoutMs = 3000) const
        {
            Tcp tcp (web.port());
            tcp.write (bytes);
            return tcp.read (timeoutMs);
        }

        tolvolamp::Board board;
        tolvolamp::LampNode lamp;
        tolvolamp::WebServer web;
    };
}
