/*
 * Turns clock readings, environment values and received datagrams into small decisions: is the
 * lamp well, where do log lines go, which are worth writing, how often is the watchdog fed. Only
 * ChangeLines keeps state between calls; the other functions judge their arguments alone.
 */
#include "Service.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <sys/stat.h>

namespace tolvolamp
{

    namespace
    {
        // The first character must be a digit, as strtoll would also take spaces and a sign. Empty
        // text, "12x" and overflow give nothing.
        std::optional<long long> wholeNumber (const char* text)
        {
            if (text == nullptr || text[0] < '0' || text[0] > '9')
                return std::nullopt;

            errno = 0;
            char* end = nullptr;
            const auto value = std::strtoll (text, &end, 10);
            return errno == 0 && *end == 0 ? std::optional<long long> (value) : std::nullopt;
        }
    }

    std::string healthProblem (bool listening, int64_t lastRoundMs, int64_t nowMs, int64_t lateAfterMs)
    {
        if (! listening)
            return "the page's listener has ended";

        // With a limit of 2000 ms, a round at 10000 is late from 12000 on.
        if (lastRoundMs == 0 || nowMs - lastRoundMs >= lateAfterMs)
            return "the lamp's UDP thread has made no round for " + (lastRoundMs == 0 ? std::string ("ever") : std::to_string (nowMs - lastRoundMs) + " ms");

        return {};
    }

    bool writesToJournal (const char* journalStream, int fd)
    {
        struct stat info
        {
        };

        if (journalStream == nullptr || ::fstat (fd, &info) != 0)
            return false;

        return std::string (journalStream) == std::to_string ((unsigned long long) info.st_dev) + ":" + std::to_string ((unsigned long long) info.st_ino);
    }

    bool ChangeLines::wanted (const lampcore::Heard& heard)
    {
        if (heard.backToSetup)
            return true;

        const int studio = lampcore::studioForPort (heard.localPort);

        // The range check also guards the array index below.
        if (! heard.light || heard.ignored || studio < lampcore::minStudio || studio > lampcore::maxStudio)
            return false;

        // Lights A, A, B, A on one studio give yes, no, yes, yes.
        auto& last = lastLogged[(size_t) studio];

        if (last == heard.light)
            return false;

        last = heard.light;
        return true;
    }

    int64_t watchdogFeedMs (const char* watchdogUsec, const char* watchdogPid, long ownPid)
    {
        if (watchdogUsec == nullptr)
            return 0;

        if (watchdogPid != nullptr && watchdogPid[0] != 0)
        {
            const auto pid = wholeNumber (watchdogPid);

            if (! pid || *pid != ownPid)
                return 0;
        }

        const auto usec = wholeNumber (watchdogUsec);

        if (! usec || *usec <= 0)
            return 0;

        // Microseconds to half in milliseconds: 30000000 gives 15000. At least 1, since 0 means no
        // watchdog.
        return std::max<int64_t> (1, (int64_t) *usec / 2000);
    }

}   // namespace tolvolamp
