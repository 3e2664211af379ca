/*
 * Opens, polls, moves and closes the lamp's UDP sockets. configFd doubles as the open mark: it is
 * -1 while closed, and open sets it only once every port is bound. The state listeners live in one
 * vector, which followStudio swaps out as a whole so that it can put it back. Waiting works on a
 * copy of the list made by listeners().
 */
#include "LampPorts.h"
#include "LampLogic.h"
#include "UdpHelpers.h"

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lampcore
{
    using namespace udp;

    LampPorts::LampPorts (Setup setupToUse)
        : setup (std::move (setupToUse))
    {
    }

    LampPorts::~LampPorts()
    {
        close();
    }

    int LampPorts::openSocket (int port, bool broadcast, std::string& error) const
    {
        const int fd = socket (AF_INET, SOCK_DGRAM, 0);

        if (fd < 0)
        {
            error = systemError ("socket");
            return -1;
        }

        // LampStation reads a socket until recvmsg fails, so a blocking one would hang there once
        // its queue was empty.
        if (! makeNonBlockingAndPrivate (fd))
        {
            error = systemError ("fcntl");
            ::close (fd);
            return -1;
        }

        const int one = 1;

        // The results are not checked: an option the system refuses does not keep the port from
        // opening.
        for (const int option : setup.socketOptions)
            setsockopt (fd, SOL_SOCKET, option, &one, sizeof (one));

        // Without SO_BROADCAST the system refuses to send to a broadcast address; only the
        // configuration port sends announcements.
        if (broadcast)
            setsockopt (fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof (one));

#ifdef IP_FREEBIND
        if (setup.freeBind)
            setsockopt (fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof (one));
#endif

        // The empty in_addr only lets the endpoint be built. It means every interface, so the test
        // for a missing address must come before bind and skip it.
        const auto address = parseAddress (setup.address);
        const auto local = endpoint (address.value_or (in_addr {}), port);

        if (! address || bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
        {
            error = address ? systemError ("bind " + setup.address + ":" + std::to_string (port))
                            : "not an IPv4 address: " + setup.address;
            ::close (fd);
            return -1;
        }

        return fd;
    }

    bool LampPorts::openStateListeners (int studio, std::string& error)
    {
        // Studio 2 alone opens port 4301; with allStudios the argument is ignored and 4300 to 4304
        // are opened.
        const int first = setup.allStudios ? minStudio : studio;
        const int last = setup.allStudios ? maxStudio : studio;

        for (int s = first; s <= last; ++s)
        {
            const int fd = openSocket (statePortFor (s), false, error);

            // Ports opened earlier in the loop stay in the vector, and the caller must close them
            // with closeStateListeners.
            if (fd < 0)
                return false;

            stateListeners.push_back ({ fd, statePortFor (s) });
        }

        return true;
    }

    void LampPorts::closeStateListeners()
    {
        for (auto& listener : stateListeners)
            ::close (listener.fd);

        stateListeners.clear();
    }

    bool LampPorts::open (int studio, std::string& error)
    {
        // A second call changes nothing, even with another studio; followStudio is the way to
        // move.
        if (configFd >= 0)
            return true;

        const int fd = openSocket (setup.configPort, true, error);

        if (fd < 0)
            return false;

        // With configPort 0 the system picks the port, and only the bound socket can tell which.
        sockaddr_in local {};
        socklen_t length = sizeof (local);
        getsockname (fd, reinterpret_cast<sockaddr*> (&local), &length);
        boundConfigPort = ntohs (local.sin_port);

        if (! openStateListeners (studio, error))
        {
            closeStateListeners();
            ::close (fd);
            return false;
        }

        configFd = fd;
        return true;
    }

    void LampPorts::close()
    {
        closeStateListeners();

        // The exchange publishes -1 before the descriptor is closed, so a thread that asks for
        // configSocket afterwards does not get a closed one. It also makes a second close
        // harmless.
        if (const int fd = configFd.exchange (-1); fd >= 0)
            ::close (fd);
    }

    bool LampPorts::followStudio (int studio, std::string& error)
    {
        if (setup.allStudios || configFd < 0)
            return true;

        if (! stateListeners.empty() && stateListeners.front().port == statePortFor (studio))
            return true;

        // The new port is bound before the old one closes: when it cannot be bound (another
        // program holds it), the lamp keeps hearing its old studio instead of going deaf.
        std::vector<Listener> previous;
        // openStateListeners appends, so it has to start from an empty vector. On failure the swap
        // back restores the old listeners untouched.
        previous.swap (stateListeners);

        if (! openStateListeners (studio, error))
        {
            closeStateListeners();
            stateListeners.swap (previous);
            return false;
        }

        for (auto& listener : previous)
            ::close (listener.fd);

        return true;
    }

    std::vector<LampPorts::Listener> LampPorts::listeners() const
    {
        std::vector<Listener> all;

        if (configFd < 0)
            return all;

        all.push_back ({ configFd, boundConfigPort });
        all.insert (all.end(), stateListeners.begin(), stateListeners.end());
        return all;
    }

    std::vector<LampPorts::Listener> LampPorts::waitReadable (int timeoutMs) const
    {
        const auto all = listeners();
        std::vector<Listener> ready;

        if (all.empty())
            return ready;

        std::vector<pollfd> fds;

        for (const auto& listener : all)
            fds.push_back ({ listener.fd, POLLIN, 0 });

        // A timeout and a failure, such as a signal interrupting the wait, both give an empty
        // list. A negative timeout is raised to 0 because poll would take it as waiting forever.
        if (poll (fds.data(), (nfds_t) fds.size(), std::max (0, timeoutMs)) <= 0)
            return ready;

        // fds was filled in the order of all, so the same index means the same socket.
        for (size_t i = 0; i < all.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0)
                ready.push_back (all[i]);

        return ready;
    }

}   // namespace lampcore
