/*
 * Judges an IPv4 address in two independent steps: what kind of address it is, from its leading
 * bits, and whether this process may use it here. Either answer is a reason in words, or nothing
 * for yes. Passing one says nothing about the other, so a caller needs both. Only the second looks
 * at the machine.
 */
#include "Addresses.h"
#include "IsolationGuard.h"

#include <cstdint>

#include <arpa/inet.h>

namespace lampcore
{

    std::optional<std::string> addressRefusal (const std::string& address, AddressUse use)
    {
        in_addr parsed {};

        if (inet_pton (AF_INET, address.c_str(), &parsed) != 1)
            return address + " is not an IPv4 address (four numbers 0..255, e.g. 192.168.1.20)";

        // Host byte order puts the first number in the top byte, so 224..239 all give 0xe after >>
        // 28.
        const uint32_t a = ntohl (parsed.s_addr);

        if ((a >> 24) == 0)
            return address + " is not one address: 0.x.x.x means \"this network\" (all of a computer's addresses); give "
                + std::string (use == AddressUse::standAt ? "this computer's own address on the studio network"
                                                          : "the network's broadcast address, e.g. 192.168.1.255");

        if ((a >> 28) == 0xe)
            return address + " is a multicast address, which the plug-in does not listen to; give "
                + std::string (use == AddressUse::standAt ? "this computer's own address" : "the network's broadcast address, e.g. 192.168.1.255");

        if (a == 0xffffffffu)
            return use == AddressUse::announceTo ? std::nullopt
                                                 : std::optional<std::string> (address + " is the broadcast address; give this computer's own address");

        if ((a >> 28) == 0xf)
            return address + " is a reserved address (240.0.0.0/4), not one a network uses";

        return std::nullopt;
    }

    std::optional<std::string> placeRefusal (const std::string& address, bool studioNetwork)
    {
        in_addr parsed {};

        if (inet_pton (AF_INET, address.c_str(), &parsed) != 1)
            return address + " is not an IPv4 address";

        // Settled before isolation::check(), which reads the process's surroundings anew on each
        // call.
        if (studioNetwork || (ntohl (parsed.s_addr) >> 24) == 127)
            return std::nullopt;

        if (const auto outside = isolation::check())
            return "only 127.0.0.0/8 is allowed outside bash scripts/isolated (" + *outside + ")";

        return std::nullopt;
    }

    bool addressPermitted (const std::string& address, bool studioNetwork)
    {
        return ! placeRefusal (address, studioNetwork).has_value();
    }

}   // namespace lampcore
