/*
 * Turns lamp lists into channel lines and received bytes back into guard inputs. Bytes pass
 * through LineReader::push, which holds an unfinished line between calls; parseHostLine then takes
 * one complete line and has isSendable check each lamp. Only the reader keeps state.
 */
#include "GuardChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sstream>

namespace GuardChannel
{
    std::string lampsLine (const std::vector<Guard::Lamp>& lamps)
    {
        std::string line = "LAMPS " + std::to_string (lamps.size());

        for (const auto& lamp : lamps)
            line += " " + lamp.address + " " + std::to_string (lamp.port) + " " + lamp.off;

        return line + "\n";
    }

    bool isSendable (const Guard::Lamp& lamp)
    {
        in_addr address {};

        if (lamp.address.size() > 15 || ::inet_pton (AF_INET, lamp.address.c_str(), &address) != 1)
            return false;

        // Host byte order puts the first octet on top, so the shift by 28 leaves its high four
        // bits: 0xe is 224 to 239 (multicast), 0xf is 240 and up. Loopback passes.
        const auto host = ntohl (address.s_addr);
        const bool unicast = host != 0 && host != 0xffffffffu && (host >> 28) != 0xe && (host >> 28) != 0xf;
        return unicast && lamp.port >= firstLampPort && lamp.port <= lastLampPort && lamp.off == offText;
    }

    std::optional<Guard::Input> parseHostLine (const std::string& line)
    {
        using Kind = Guard::Input::Kind;

        if (line == "BEAT")
            return Guard::Input { Kind::beat, {} };

        if (line == "BYE")
            return Guard::Input { Kind::bye, {} };

        if (line.rfind ("LAMPS ", 0) != 0)
            return std::nullopt;

        std::istringstream in (line.substr (6));
        long count = -1;

        // Zero is valid and yields an empty list, which replaces the lamps owed before.
        if (! (in >> count) || count < 0 || (std::size_t) count > Guard::maxLamps)
            return std::nullopt;

        Guard::Input input { Kind::lamps, {} };

        for (long i = 0; i < count; ++i)
        {
            Guard::Lamp lamp;
            std::string port;

            // Read as text so that signs are refused; five digits at most keep std::stoi from
            // overflowing.
            if (! (in >> lamp.address >> port >> lamp.off) || port.empty() || port.size() > 5
                || port.find_first_not_of ("0123456789") != std::string::npos)
                return std::nullopt;

            lamp.port = std::stoi (port);

            if (! isSendable (lamp))
                return std::nullopt;

            input.lamps.push_back (lamp);
        }

        // A leftover word means the count and the list disagree, so the whole line is refused.
        std::string extra;

        if (in >> extra)
            return std::nullopt;

        return input;
    }

    std::vector<std::string> LineReader::push (const char* data, std::size_t size)
    {
        std::vector<std::string> lines;

        for (std::size_t i = 0; i < size; ++i)
        {
            const char c = data[i];

            if (c == '\n')
            {
                if (! overlong)
                    lines.push_back (std::move (partial));

                partial.clear();
                overlong = false;
            }
            else if (! overlong)
            {
                // A zero byte would end the address early at c_str() in isSendable, hiding what
                // follows it.
                partial.push_back (c == '\0' ? '\x01' : c);

                // 4096 bytes still pass; the next one discards the line, and bytes are skipped
                // until '\n'.
                if (partial.size() > maxLineBytes)
                {
                    partial.clear();
                    overlong = true;
                }
            }
        }

        return lines;
    }
}
