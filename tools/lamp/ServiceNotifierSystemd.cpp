#include "Service.h"

#include <cstdlib>
#include <cstring>

#include <sys/un.h>
#include <systemd/sd-daemon.h>

namespace tolvolamp
{

    ServiceNotifier::ServiceNotifier()
    {
        const char* const socket = std::getenv ("NOTIFY_SOCKET");
        named = socket != nullptr && (socket[0] == '/' || socket[0] == '@') && std::strlen (socket) < sizeof (sockaddr_un::sun_path);
    }

    bool ServiceNotifier::notify (const std::string& text)
    {
        // sd_notify answers 0 when no manager is named and a negative errno when the
        // message did not go out: only a positive answer is a message sent.
        return named && sd_notify (0, text.c_str()) > 0;
    }

}   // namespace tolvolamp
