#include "voice/LampGuard.h"
#include "platform/GuardHelper.h"
#include "protocol/LampTimings.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace
{
    // A channel the guard does not read (it is stopped too, or dying) holds this much at
    // most; beats wait until it drains, and the newest lamps follow.
    constexpr std::size_t maxUnsentBytes = 64 * 1024;
}

bool LampGuard::start (std::int64_t now)
{
    ++starts;

    if (program.empty())
        program = GuardHelper::path();

    int ends[2] = { -1, -1 };

    if (program.empty() || ! GuardHelper::makeChannel (ends))
    {
        gaveUp = true;
        return false;
    }

    pid = GuardHelper::spawn (program, ends[1]);
    ::close (ends[1]);

    if (pid < 0)
    {
        ::close (ends[0]);
        gaveUp = true;
        return false;
    }

    end = ends[0];
    hello = false;
    startedMs = now;
    lastBeatMs = 0;
    toldAny = false;
    unsent.clear();
    reader = {};
    return true;
}

void LampGuard::reap (bool waitBriefly)
{
    if (pid < 0)
        return;

    // A guard told goodbye exits at once; one that does not within the bound is ended, so no
    // process and no zombie is left behind. ECHILD: the host reaps its children itself.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitBriefly ? LampTimings::guardExitMs : 0);

    for (;;)
    {
        int status = 0;
        const auto r = ::waitpid (pid, &status, WNOHANG);

        if (r == pid || (r < 0 && errno != EINTR))
            break;

        if (r == 0 && std::chrono::steady_clock::now() >= until)
        {
            ::kill (pid, SIGKILL);
            while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            break;
        }

        if (r == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    pid = -1;
}

void LampGuard::lost()
{
    // Gone before its hello: it cannot run here (a platform that kills what a plug-in
    // starts). Gone later: someone ended it; it is started again while starts remain.
    if (! hello || starts >= maxStarts)
        gaveUp = true;

    ::close (end);
    end = -1;
    reap (true);
}

void LampGuard::flush()
{
    while (! unsent.empty())
    {
        const auto n = GuardHelper::sendSome (end, unsent.data(), unsent.size());

        if (n <= 0)
        {
            if (n < 0)
                lost();

            return;
        }

        unsent.erase (0, (std::size_t) n);
    }
}

bool LampGuard::step (const std::vector<Guard::Lamp>& owed, std::int64_t now)
{
    if (end < 0)
    {
        // Started only once a lamp is owed an OFF: a scan, a validator or an opened project
        // that lights nothing starts no process.
        if (gaveUp || owed.empty() || ! start (now))
            return false;
    }

    bool resumed = false;

    for (;;)
    {
        char buffer[256];
        const auto n = ::read (end, buffer, sizeof (buffer));

        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            lost();
            return false;
        }

        if (n < 0)
            break;

        for (const auto& line : reader.push (buffer, (std::size_t) n))
        {
            if (line == "HELLO tolvo-lamp-guard 1")
                hello = true;
            else if (line == "RESUMED")
                resumed = true;
        }
    }

    if (! hello && now - startedMs > LampTimings::guardHelloMs)
    {
        gaveUp = true;
        ::close (end);
        end = -1;
        reap (false);
        return false;
    }

    if (unsent.size() < maxUnsentBytes)
    {
        if (! toldAny || owed != told)
        {
            unsent += GuardChannel::lampsLine (owed);
            told = owed;
            toldAny = true;
        }

        if (now - lastBeatMs >= LampTimings::guardBeatMs)
        {
            unsent += GuardChannel::beatLine();
            lastBeatMs = now;
        }
    }

    flush();
    return resumed;
}

void LampGuard::goodbye()
{
    if (end < 0)
        return;

    unsent += GuardChannel::byeLine();
    flush();

    if (end >= 0)
    {
        ::close (end);
        end = -1;
    }

    reap (true);
}
