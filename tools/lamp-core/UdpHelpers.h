/*
 * Wraps the IPv4 address, endpoint, error text and descriptor flag calls that socket code repeats.
 * The functions keep no state; failure comes back as an empty optional or false.
 */
#pragma once

// Small POSIX socket helpers of the lamps: the simulator and the software lamp.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

namespace lampcore::udp
{
    inline std::optional<in_addr> parseAddress (const std::string& address)
    {
        in_addr result {};

        if (inet_pton (AF_INET, address.c_str(), &result) != 1)
            return std::nullopt;

        return result;
    }

    inline sockaddr_in endpoint (in_addr address, int port)
    {
        sockaddr_in result {};
        result.sin_family = AF_INET;
        result.sin_addr = address;
        // The cast keeps 16 bits, so the port must already be within 0..65535.
        result.sin_port = htons (static_cast<uint16_t> (port));
        return result;
    }

    inline std::string toString (const sockaddr_in& address)
    {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop (AF_INET, &address.sin_addr, text, sizeof (text));
        return std::string (text) + ":" + std::to_string (ntohs (address.sin_port));
    }

    // Call it straight after the failure: another call in between may change errno.
    inline std::string systemError (const std::string& what)
    {
        return what + ": " + std::strerror (errno);
    }

    // Plain POSIX: SOCK_NONBLOCK and SOCK_CLOEXEC are not on every system.
    inline bool makeNonBlockingAndPrivate (int fd)
    {
        // The present flags are read first so that adding O_NONBLOCK keeps the others.
        const int flags = fcntl (fd, F_GETFL, 0);
        return flags >= 0 && fcntl (fd, F_SETFL, flags | O_NONBLOCK) == 0
            && fcntl (fd, F_SETFD, FD_CLOEXEC) == 0;
    }
}
