#pragma once

#include <optional>
#include <string>

// Which IPv4 addresses a lamp may stand at and announce to: the one rule of both lamp
// programs, for their command lines and for whoever opens a lamp in code.
namespace lampcore
{

    enum class AddressUse
    {
        standAt,     // --address, --http-address: one address of this computer, which the plug-in finds and answers to
        announceTo   // --announce-target: a host, or the network's broadcast address
    };

    // Why the address cannot be used that way, or nothing when it can. 0.0.0.0 (and all of
    // 0.0.0.0/8), multicast and the reserved 240.0.0.0/4 are refused for both uses: a lamp on
    // "every address" would announce itself as 0.0.0.0, and the plug-in joins no multicast
    // group. 255.255.255.255 is a fine place to announce to, never one to stand at.
    std::optional<std::string> addressRefusal (const std::string& address, AddressUse use);

    // Where this machine lets a lamp bind and send: loopback (127.0.0.0/8) always; any other
    // address only inside the private namespace scripts/isolated makes (checked, not taken from
    // a variable), or on a studio network when the user asked for one. Why not, or nothing.
    std::optional<std::string> placeRefusal (const std::string& address, bool studioNetwork);

    // The same as a yes or no.
    bool addressPermitted (const std::string& address, bool studioNetwork);

}   // namespace lampcore
