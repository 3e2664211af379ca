/*
 * Turns service-manager settings and the lamp's own signs of life into simple answers for the
 * program. Settings arrive as plain strings that may be null, and unusable ones switch the feature
 * off rather than raise an error. The notifier prepares its address and socket once and then sends
 * single datagrams without waiting. The change filter is the only other part that keeps state: it
 * remembers the last light logged per studio.
 */
#include "Service.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvolamp
{

    namespace
    {
        // Accepts only text that is digits from start to end. The first-character test turns away
        // null, empty text, signs and leading spaces, the last of which strtoll would otherwise
        // skip.
        std::optional<long long> wholeNumber (const char* text)
        {
            if (text == nullptr || text[0] < '0' || text[0] > '9')
                return std::nullopt;

            // strtoll reports overflow through errno but does not clear it on success, so an old
            // value would make a good number look bad.
            errno = 0;
            char* end = nullptr;
            const auto value = std::strtoll (text, &end, 10);
            return errno == 0 && *end == 0 ? std::optional<long long> (value) : std::nullopt;
        }
    }

    // Returns the first problem found, the listener's before the thread's, and an empty string
    // when there is none.
    std::string healthProblem (bool listening, int64_t lastRoundMs, int64_t nowMs, int64_t lateAfterMs)
    {
        if (! listening)
            return "the page's listener has ended";

        // A lastRoundMs of 0 means no round has happened yet and counts as late at once. Otherwise
        // the limit itself is late: a last round at 10000 seen at 12000 with a limit of 2000
        // reports 2000 ms.
        if (lastRoundMs == 0 || nowMs - lastRoundMs >= lateAfterMs)
            return "the lamp's UDP thread has made no round for " + (lastRoundMs == 0 ? std::string ("ever") : std::to_string (nowMs - lastRoundMs) + " ms");

        return {};
    }

    // Each early return leaves fd at -1, which makes active() false and notify() a no-op.
    ServiceNotifier::ServiceNotifier (const char* notifySocket)
    {
        if (notifySocket == nullptr || (notifySocket[0] != '/' && notifySocket[0] != '@'))
            return;

        const auto size = std::strlen (notifySocket);

        // Refusing an equal size keeps at least one zero byte after a path, as the address starts
        // out zeroed.
        if (size >= sizeof (address.sun_path))
            return;

        address.sun_family = AF_UNIX;
        std::memcpy (address.sun_path, notifySocket, size);

        // Linux marks an abstract socket name by a leading zero byte, written as @ in the
        // variable.
        if (address.sun_path[0] == '@')
            address.sun_path[0] = 0;

        // Covers just the name's own bytes. In the abstract namespace the length is part of the
        // name, so counting the zeros behind it would address a different socket.
        length = socklen_t (offsetof (sockaddr_un, sun_path) + size);
        fd = ::socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }

    ServiceNotifier::~ServiceNotifier()
    {
        if (fd >= 0)
            ::close (fd);
    }

    // True only when the whole message was handed to the socket; a missing socket, a full receiver
    // or any other send error gives false.
    bool ServiceNotifier::notify (const std::string& text)
    {
        // Never waits: a service manager that does not read is not worth a stuck lamp.
        return fd >= 0 && ::sendto (fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*> (&address), length) == (ssize_t) text.size();
    }

    bool writesToJournal (const char* journalStream, int fd)
    {
        struct stat info
        {
        };

        if (journalStream == nullptr || ::fstat (fd, &info) != 0)
            return false;

        // Compares the text exactly, device then inode in decimal, so a stream redirected
        // elsewhere no longer matches even though the variable is still set.
        return std::string (journalStream) == std::to_string ((unsigned long long) info.st_dev) + ":" + std::to_string ((unsigned long long) info.st_ino);
    }

    // Has a side effect: a light that is wanted is remembered as logged, so ask once per datagram.
    // For one studio, rec, rec, play gives true, false, true.
    bool ChangeLines::wanted (const lampcore::Heard& heard)
    {
        // Leaves the remembered lights alone, so the same light arriving after a reset still
        // counts as a repeat.
        if (heard.backToSetup)
            return true;

        const int studio = lampcore::studioForPort (heard.localPort);

        // The range test must come before the array access below, which uses the studio number as
        // its index.
        if (! heard.light || heard.ignored || studio < lampcore::minStudio || studio > lampcore::maxStudio)
            return false;

        auto& last = lastLogged[(size_t) studio];

        // An empty slot equals no light, so the first light taken for a studio is logged.
        if (last == heard.light)
            return false;

        last = heard.light;
        return true;
    }

    int64_t watchdogFeedMs (const char* watchdogUsec, const char* watchdogPid, long ownPid)
    {
        if (watchdogUsec == nullptr)
            return 0;

        // An empty pid is treated like an unset one; a pid that is not a whole number, or not
        // ours, means no feeding.
        if (watchdogPid != nullptr && watchdogPid[0] != 0)
        {
            const auto pid = wholeNumber (watchdogPid);

            if (! pid || *pid != ownPid)
                return 0;
        }

        const auto usec = wholeNumber (watchdogUsec);

        if (! usec || *usec <= 0)
            return 0;

        // Microseconds divided by 2000 are half the period in milliseconds: 30000000 gives 15000.
        // Very short periods would round to 0, which callers read as no watchdog, so the result is
        // at least 1.
        return std::max<int64_t> (1, (int64_t) *usec / 2000);
    }

}   // namespace tolvolamp
