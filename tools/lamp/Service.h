#pragma once

#include "LampConsole.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// What the program tells a service manager, and how it judges its own health: both threads
// (the page's listener and the lamp's UDP rounds) must be alive for the lamp to count as well.
namespace tolvolamp
{

    // The UDP thread publishes every 100 ms round; a watchdog is fed only while it does.
    constexpr int64_t roundsLateAfterMs = 2000;

    // No round for this long: the UDP thread is gone for good, and the program ends so that a
    // service manager (or whoever started it) restarts it.
    constexpr int64_t roundsDeadAfterMs = 10000;

    // Empty while the lamp is well; else why it is not, for the log.
    std::string healthProblem (bool listening, int64_t lastRoundMs, int64_t nowMs, int64_t lateAfterMs);

    // What a service manager is told (systemd's notification protocol): libsystemd's
    // sd_notify where the platform has a service manager that speaks it, to the socket named
    // in $NOTIFY_SOCKET; without one (or on macOS) nothing is sent.
    class ServiceNotifier
    {
    public:
        ServiceNotifier();

        ServiceNotifier (const ServiceNotifier&) = delete;
        ServiceNotifier& operator= (const ServiceNotifier&) = delete;

        // $NOTIFY_SOCKET named a socket (a path, or "@" for the abstract namespace) when made.
        bool active() const { return named; }
        bool notify (const std::string& text);   // "READY=1", "WATCHDOG=1", "STOPPING=1", "STATUS=…"

    private:
        bool named = false;
    };

    // True when fd is the stream the journal gave the service ($JOURNAL_STREAM is its
    // "device:inode"): then lines carry their priority as the journal reads it.
    bool writesToJournal (const char* journalStream, int fd);

    // Which datagrams get a console line without --verbose: what changed the lamp (a light
    // taken that differs from the last one logged for its port, a reset to setup mode), never
    // a repeat, a probe or a query. The lamp's thread alone calls it.
    class ChangeLines
    {
    public:
        bool wanted (const lampcore::Heard& heard);

    private:
        std::array<std::optional<lampcore::Light>, 6> lastLogged;   // by studio port 4300..4304
    };

    // How often to feed the watchdog: half of $WATCHDOG_USEC when it is meant for this process
    // ($WATCHDOG_PID unset or ours); 0 when there is no watchdog.
    int64_t watchdogFeedMs (const char* watchdogUsec, const char* watchdogPid, long ownPid);

}   // namespace tolvolamp
