#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// Shared by the plug-in's tests and the software lamp's.
namespace lamptest
{
    /** Sends a datagram whose source is claimed, not real: the way an outsider makes one lamp
        talk to another. Needs a raw socket, which the private namespace of scripts/isolated
        allows; false when the datagram could not be sent. */
    inline bool forge (const std::string& text, const sockaddr_in& claimedFrom, const sockaddr_in& to)
    {
        const int fd = socket (AF_INET, SOCK_RAW, IPPROTO_RAW);

        if (fd < 0)
            return false;

        std::string packet (sizeof (iphdr) + sizeof (udphdr), '\0');
        auto* ip = reinterpret_cast<iphdr*> (packet.data());
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 8;
        ip->protocol = IPPROTO_UDP;
        ip->saddr = claimedFrom.sin_addr.s_addr;
        ip->daddr = to.sin_addr.s_addr;
        ip->tot_len = htons ((uint16_t) (packet.size() + text.size()));   // the kernel fills in the checksum

        auto* udp = reinterpret_cast<udphdr*> (packet.data() + sizeof (iphdr));
        udp->source = claimedFrom.sin_port;
        udp->dest = to.sin_port;
        udp->len = htons ((uint16_t) (sizeof (udphdr) + text.size()));   // no UDP checksum: allowed on IPv4

        packet += text;
        const bool sent = sendto (fd, packet.data(), packet.size(), 0, (const sockaddr*) &to, sizeof (to)) == (ssize_t) packet.size();
        ::close (fd);
        return sent;
    }
}
