#include "voice/LampTarget.h"
#include "protocol/LampProtocol.h"

#include <tuple>

bool LampTarget::isUsable() const
{
    // Only a plain IPv4 address of one host: a host name would make the clock's thread wait
    // on the resolver, and a broadcast address would light every lamp on the network.
    return LampProtocol::isLampAddress (address) && (allStudios || (port >= 1 && port <= 65535));
}

std::vector<LampPort> LampTarget::ports() const
{
    if (! allStudios)
        return { { address, port } };

    std::vector<LampPort> all;

    for (int p = LampProtocol::firstLampPort; p <= LampProtocol::lastLampPort; ++p)
        all.push_back ({ address, p });

    return all;
}

bool LampPort::operator<(const LampPort& other) const
{
    return std::tie (address, port) < std::tie (other.address, other.port);
}

bool LampTarget::operator<(const LampTarget& other) const
{
    const auto portKey = [] (const LampTarget& t)
    {
        return t.allStudios ? 0 : t.port;
    };
    return std::make_tuple (address, portKey (*this), allStudios) < std::make_tuple (other.address, portKey (other), other.allStudios);
}

bool LampTarget::operator== (const LampTarget& other) const
{
    return ! (*this < other) && ! (other < *this);
}
