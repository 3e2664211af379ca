// tolvo-lamp-guard: started by the plug-in's voice (never by hand), one per host process.
// It reads only its channel to the plug-in (file descriptor 3), never listens on the
// network, and sends only the OFF texts of the lamps the voice lit (GuardLogic.h says when).
#include "GuardChannel.h"
#include "GuardClock.h"
#include "GuardLogic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
    constexpr int channel = 3;

    void sendOff (int fd, const Guard::Lamp& lamp)
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons ((std::uint16_t) lamp.port);

        // The channel's parser took only sendable lamps; checked again where it is sent.
        if (! GuardChannel::isSendable (lamp) || ::inet_pton (AF_INET, lamp.address.c_str(), &to.sin_addr) != 1)
            return;

        ::sendto (fd, lamp.off.data(), lamp.off.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
    }

    bool tell (const std::string& line)
    {
        // The plug-in's end may be gone: SIGPIPE is ignored, the error is the answer.
        return ::write (channel, line.data(), line.size()) == (ssize_t) line.size();
    }
}

int main (int argc, char**)
{
    struct stat channelStat
    {
    };

    if (argc != 1 || ::fstat (channel, &channelStat) != 0 || ! S_ISSOCK (channelStat.st_mode))
    {
        std::fprintf (stderr, "tolvo-lamp-guard: started by the Tolvo Recording Light plug-in only (no channel on descriptor 3)\n");
        return 2;
    }

    // Its own session already keeps the terminal's signals away; a closed channel is read, not
    // signalled.
    ::signal (SIGPIPE, SIG_IGN);
    ::signal (SIGHUP, SIG_IGN);

    const int udp = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    if (udp < 0 || ! tell (GuardChannel::helloLine()))
        return 1;

    Guard::Logic logic;
    GuardChannel::LineReader reader;
    bool open = true;

    const auto carryOut = [&] (const Guard::Output& out)
    {
        for (const auto& lamp : out.send)
            sendOff (udp, lamp);

        if (out.resumed)
            tell (GuardChannel::resumedLine());

        return out.exit;
    };

    for (;;)
    {
        const auto now = GuardClock::nowMs();
        const auto wait = std::clamp<std::int64_t> (logic.nextStepMs() - now, 0, Guard::idleStepMs);
        pollfd watch { channel, POLLIN, 0 };
        const int ready = open ? ::poll (&watch, 1, (int) wait) : (::usleep ((useconds_t) wait * 1000), 0);

        if (ready < 0 && errno != EINTR)
            return 1;

        std::vector<Guard::Input> inputs;

        if (ready > 0)
        {
            char buffer[4096];
            const auto n = ::read (channel, buffer, sizeof (buffer));

            if (n > 0)
            {
                for (const auto& line : reader.push (buffer, (std::size_t) n))
                    if (auto input = GuardChannel::parseHostLine (line))
                        inputs.push_back (std::move (*input));
            }
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            {
                // The host's end closed: the process is gone, or closed it without a goodbye.
                open = false;
                inputs.push_back ({ Guard::Input::Kind::closed, {} });
            }
        }

        inputs.push_back ({ Guard::Input::Kind::tick, {} });

        for (const auto& input : inputs)
            if (carryOut (logic.step (input, GuardClock::nowMs())))
                return 0;
    }
}
