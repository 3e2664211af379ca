#include "LampSim.h"
#include "IsolationGuard.h"
#include "LampPorts.h"
#include "UdpHelpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace lampsim
{
using namespace udp;

namespace
{
    constexpr size_t maxDatagram = 1500;
    constexpr int threadPollMs = 50;   // how quickly stopThread() is noticed

    int64_t nowNs (clockid_t clock)
    {
        timespec ts {};
        clock_gettime (clock, &ts);
        return int64_t (ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    bool startsWith (const std::string& text, const char* prefix)
    {
        return text.rfind (prefix, 0) == 0;
    }

    struct Pending
    {
        int64_t arrivalNs = 0;   // steady clock
        int fd = -1;
        int localPort = 0;
        sockaddr_in from {};
        std::string text;
    };

    enum class SendResult { sent, lost, failed };

    // Kernel receive stamps: nanoseconds where the system has them (Linux), microseconds
    // elsewhere (macOS and the BSDs).
#if defined (SO_TIMESTAMPNS)
    constexpr int stampOption = SO_TIMESTAMPNS, stampMessage = SCM_TIMESTAMPNS;
    using Stamp = timespec;
    int64_t stampNs (const Stamp& s) { return int64_t (s.tv_sec) * 1000000000 + s.tv_nsec; }
#else
    constexpr int stampOption = SO_TIMESTAMP, stampMessage = SCM_TIMESTAMP;
    using Stamp = timeval;
    int64_t stampNs (const Stamp& s) { return int64_t (s.tv_sec) * 1000000000 + int64_t (s.tv_usec) * 1000; }
#endif
}

bool addressAllowed (const std::string& address)
{
    const auto parsed = parseAddress (address);

    if (! parsed)
        return false;

    // Anything but loopback only inside the private namespace scripts/isolated makes.
    return (ntohl (parsed->s_addr) >> 24) == 127 || ! isolation::check().has_value();
}

//==============================================================================
struct Simulator::Impl
{
    using Listener = LampPorts::Listener;

    Impl (Simulator& ownerToUse, Options optionsToUse)
        : owner (ownerToUse), options (std::move (optionsToUse)), rng (options.seed),
          // Arrival stamps order datagrams across sockets; tests rebind the same ports at once.
          ports ({ options.address, options.configPort, options.listenAllStudios, { SO_REUSEADDR, stampOption } })
    {
    }

    Simulator& owner;
    const Options options;

    mutable std::mutex stateMutex;   // guards state, limiter, log, rng and error
    LampState state;
    ReplyLimiter limiter;
    std::vector<Received> log;
    std::mt19937 rng;
    std::string error;

    // One pump at a time: a pump may move the state socket to another port.
    std::mutex pumpMutex;
    LampPorts ports;

    std::thread thread;
    std::atomic<bool> running { false };
    std::atomic<int> receivedCount { 0 }, lostIn { 0 }, lostOut { 0 }, sentCount { 0 };

    void setError (const std::string& text)
    {
        std::lock_guard<std::mutex> lock (stateMutex);
        error = text;
    }

    bool dropped()
    {
        std::lock_guard<std::mutex> lock (stateMutex);

        if (options.lossRate <= 0.0)
            return false;

        // Built from the raw engine output, so a seed gives the same losses with any standard library.
        const double draw = double (rng() >> 8) / double (1 << 24);
        return draw < options.lossRate;
    }

    std::optional<std::string> validate() const
    {
        if (! parseAddress (options.address))
            return "not an IPv4 address: " + options.address;

        if (! parseAddress (options.announceTarget))
            return "not an IPv4 address: " + options.announceTarget;

        for (const auto& address : { options.address, options.announceTarget })
            if (! addressAllowed (address))
                return "refusing " + address + ": outside 127.0.0.0/8, which only a run inside scripts/isolated may use ("
                     + isolation::check().value_or ("its namespace changed") + ")";

        if (options.studio < minStudio || options.studio > maxStudio)
            return "studio must be 1..5";

        if (options.configPort < 0 || options.configPort > 65535
             || (options.configPort >= statePortFor (minStudio) && options.configPort <= statePortFor (maxStudio)))
            return "config port must be 0..65535 and not a state port";

        if (options.announcePort < 1 || options.announcePort > 65535)
            return "announce port must be 1..65535";

        if (! (options.lossRate >= 0.0 && options.lossRate <= 1.0))
            return "loss rate must be 0..1";

        return std::nullopt;
    }

    SendResult send (int fd, const std::string& text, const sockaddr_in& to)
    {
        if (dropped())
        {
            ++lostOut;
            return SendResult::lost;
        }

        if (sendto (fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to)) < 0)
        {
            setError (systemError ("sendto " + toString (to)));
            return SendResult::failed;
        }

        ++sentCount;
        return SendResult::sent;
    }

    // Kernel receive times put datagrams from different sockets back into the order they arrived.
    void readPending (const Listener& listener, int64_t realToSteadyNs, std::vector<Pending>& pending)
    {
        for (;;)
        {
            char buffer[maxDatagram];
            char control[CMSG_SPACE (sizeof (Stamp))];
            Pending p;
            iovec io { buffer, sizeof (buffer) };
            msghdr message {};
            message.msg_name = &p.from;
            message.msg_namelen = sizeof (p.from);
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof (control);

            const auto size = recvmsg (listener.fd, &message, 0);

            if (size < 0)
            {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    setError (systemError ("recvmsg"));

                return;
            }

            p.arrivalNs = nowNs (CLOCK_MONOTONIC);

            for (auto* c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
            {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == stampMessage)
                {
                    Stamp stamp {};
                    std::memcpy (&stamp, CMSG_DATA (c), sizeof (stamp));
                    p.arrivalNs = stampNs (stamp) + realToSteadyNs;
                }
            }

            p.fd = listener.fd;
            p.localPort = listener.port;
            p.text.assign (buffer, static_cast<size_t> (size));
            pending.push_back (std::move (p));
        }
    }

    void handle (const Pending& p)
    {
        ++receivedCount;

        if (dropped())
        {
            ++lostIn;
            return;
        }

        Received r;
        r.atMs = p.arrivalNs / 1000000;
        r.localPort = p.localPort;
        r.from = toString (p.from);
        r.text = p.text;

        std::optional<std::string> reply;

        {
            std::lock_guard<std::mutex> lock (stateMutex);
            const bool isConfig = p.localPort == ports.configPort();

            // With all studios bound, the other studios' ports only record what arrives.
            if (isConfig || p.localPort == statePortFor (state.studio))
                reply = answerFor (p.text, state, isConfig ? Channel::config : Channel::state);

            if (reply && ! limiter.allow (ntohl (p.from.sin_addr.s_addr), ntohs (p.from.sin_port), r.atMs))
                r.replyHeld = true;
        }

        if (reply)
        {
            r.reply = *reply;

            if (! r.replyHeld)
                r.replyLost = send (p.fd, *reply, p.from) == SendResult::lost;
        }

        {
            std::lock_guard<std::mutex> lock (stateMutex);
            log.push_back (r);
        }

        if (owner.onReceive)
            owner.onReceive (r);
    }

    // After STUDIO:<n> the lamp stops hearing its old studio and listens on the new one.
    void followStudio()
    {
        if (std::string problem; ! ports.followStudio (owner.studio(), problem))
            setError (problem);
    }

    int pump (int timeoutMs)
    {
        std::lock_guard<std::mutex> lock (pumpMutex);

        if (ports.waitReadable (timeoutMs).empty())
            return 0;

        const auto realToSteadyNs = nowNs (CLOCK_MONOTONIC) - nowNs (CLOCK_REALTIME);
        std::vector<Pending> pending;

        for (const auto& listener : ports.listeners())
            readPending (listener, realToSteadyNs, pending);

        std::stable_sort (pending.begin(), pending.end(),
                          [] (const Pending& a, const Pending& b) { return a.arrivalNs < b.arrivalNs; });

        for (const auto& p : pending)
            handle (p);

        followStudio();
        return static_cast<int> (pending.size());
    }

    void run()
    {
        using Clock = std::chrono::steady_clock;
        const std::chrono::milliseconds interval (options.announceIntervalMs);
        auto nextAnnouncement = Clock::now();

        while (running)
        {
            int waitMs = threadPollMs;

            if (interval.count() > 0)
            {
                const auto untilNext = std::chrono::duration_cast<std::chrono::milliseconds> (nextAnnouncement - Clock::now());
                waitMs = static_cast<int> (std::clamp<int64_t> (untilNext.count(), 0, threadPollMs));
            }

            pump (waitMs);

            if (interval.count() > 0 && Clock::now() >= nextAnnouncement)
            {
                owner.announceNow();
                nextAnnouncement += interval;

                // After a stall, carry on at the interval rather than catching up in a burst.
                if (nextAnnouncement < Clock::now())
                    nextAnnouncement = Clock::now() + interval;
            }
        }
    }
};

//==============================================================================
Simulator::Simulator (Options options)
    : impl (std::make_unique<Impl> (*this, std::move (options)))
{
    auto& s = impl->state;
    const auto& o = impl->options;
    s.address = o.address;
    s.studio = o.studio;
    s.brightness = std::clamp (o.brightness, minBrightness, maxBrightness);
    s.mode = (o.mode == 1) ? 1 : 0;
    s.setupMode = o.setupMode;
    s.failJoin = o.failJoin;
}

Simulator::~Simulator()
{
    stopThread();
    std::lock_guard<std::mutex> lock (impl->pumpMutex);
    impl->ports.close();
}

bool Simulator::open()
{
    std::lock_guard<std::mutex> lock (impl->pumpMutex);

    if (impl->ports.configSocket() >= 0)
        return true;

    if (const auto problem = impl->validate())
    {
        impl->setError (*problem);
        return false;
    }

    if (std::string problem; ! impl->ports.open (impl->options.studio, problem))
    {
        impl->setError (problem);
        return false;
    }

    return true;
}

std::string Simulator::lastError() const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    return impl->error;
}

int Simulator::pump (int timeoutMs)
{
    return impl->pump (timeoutMs);
}

void Simulator::announceNow()
{
    const int fd = impl->ports.configSocket();

    if (fd < 0)
        return;

    std::string text;

    {
        std::lock_guard<std::mutex> lock (impl->stateMutex);
        text = announcementFor (impl->state);
    }

    const auto target = endpoint (*parseAddress (impl->options.announceTarget), impl->options.announcePort);
    impl->send (fd, text, target);
}

void Simulator::startThread()
{
    if (impl->running || impl->ports.configSocket() < 0)
        return;

    impl->running = true;
    impl->thread = std::thread ([this] { impl->run(); });
}

void Simulator::stopThread()
{
    impl->running = false;

    if (impl->thread.joinable())
        impl->thread.join();
}

std::vector<Received> Simulator::received() const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    return impl->log;
}

std::vector<std::string> Simulator::statesOnPort (int port) const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    std::vector<std::string> texts;

    for (const auto& r : impl->log)
        if (r.localPort == port && (startsWith (r.text, "REC:") || startsWith (r.text, "PLAY:")))
            texts.push_back (r.text);

    return texts;
}

void Simulator::clearReceived()
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    impl->log.clear();
}

Counters Simulator::counters() const
{
    return { impl->receivedCount, impl->lostIn, impl->lostOut, impl->sentCount };
}

int Simulator::studio() const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    return impl->state.studio;
}

int Simulator::brightness() const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    return impl->state.brightness;
}

int Simulator::mode() const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    return impl->state.mode;
}

bool Simulator::setupMode() const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    return impl->state.setupMode;
}

std::string Simulator::ssid() const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    return impl->state.ssid;
}

Light Simulator::light() const
{
    std::lock_guard<std::mutex> lock (impl->stateMutex);
    return impl->state.light;
}

int Simulator::statePort() const
{
    return statePortFor (studio());
}

int Simulator::configPort() const
{
    return impl->ports.configPort();
}

} // namespace lampsim
