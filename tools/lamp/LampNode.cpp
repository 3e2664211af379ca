#include "LampNode.h"
#include "LampPorts.h"
#include "UdpHelpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvolamp
{
using namespace lampsim::udp;

namespace
{
    constexpr size_t maxDatagram = 1500;
    constexpr int maxPerSocketPerRound = 64;   // a flood on one port cannot starve the others or the tick
    constexpr int tickMs = 100;
}

//==============================================================================
struct LampNode::Impl
{
    Impl (LampNode& ownerToUse, NodeOptions optionsToUse, Board& boardToUse)
        : owner (ownerToUse), options (std::move (optionsToUse)), board (boardToUse),
          ports ({ options.address, options.configPort, options.allStudios, {} }),
          limiter (options.repliesPerSender, options.repliesPerAddress)
    {
        model.allStudios = options.allStudios;
        model.lamp.address = options.address;
        model.lamp.studio = std::clamp (options.studio, lampsim::minStudio, lampsim::maxStudio);
        model.lamp.brightness = std::clamp (options.brightness, lampsim::minBrightness, lampsim::maxBrightness);
        model.lamp.mode = options.mode == 1 ? 1 : 0;
    }

    LampNode& owner;
    const NodeOptions options;
    Board& board;

    mutable std::mutex modelMutex;   // the lamp's thread writes; lamp() reads a copy
    Model model;
    std::string error;

    std::mutex pumpMutex;            // one round at a time: a round may move the state socket
    lampsim::udp::LampPorts ports;
    lampsim::ReplyLimiter limiter;   // used inside a round only

    std::thread thread;
    std::atomic<bool> running { false };

    std::optional<std::string> validate() const
    {
        if (! parseAddress (options.address))
            return "not an IPv4 address: " + options.address;

        if (! parseAddress (options.announceTarget))
            return "not an IPv4 address: " + options.announceTarget;

        if (options.configPort < 0 || options.configPort > 65535 || studioForPort (options.configPort) != 0)
            return "config port must be 0..65535 and not a state port";

        if (options.announcePort < 1 || options.announcePort > 65535)
            return "announce port must be 1..65535";

        return std::nullopt;
    }

    Heard heardFor (const std::string& text, int localPort, const sockaddr_in& from, bool shown)
    {
        Heard heard;
        heard.localPort = localPort;
        heard.from = toString (from);
        heard.light = lampsim::lightFor (text);
        heard.ignored = localPort != ports.configPort() && ! shown;
        heard.shown = lampsim::describe (text, false);
        return heard;
    }

    void handle (int fd, int localPort, std::string& text, const sockaddr_in& from)
    {
        Outcome outcome;
        lampsim::LampState settings;
        bool shown = false;
        std::string moveRefused;

        {
            std::lock_guard<std::mutex> lock (modelMutex);
            shown = showsStudio (model, studioForPort (localPort));
            const int studioBefore = model.lamp.studio;
            outcome = receive (model, text, localPort, ports.configPort(), steadyMs(), wallClockUs());

            // A studio move is answered only once the new state port listens. When it cannot
            // be bound the lamp stays where it was and says nothing: the plug-in's "STUDIO:OK"
            // must never stand for a lamp that hears no studio at all.
            if (model.lamp.studio != studioBefore && ! ports.followStudio (model.lamp.studio, moveRefused))
            {
                moveRefused = "studio " + std::to_string (model.lamp.studio) + " refused, staying in studio "
                              + std::to_string (studioBefore) + ": " + moveRefused;
                model.lamp.studio = studioBefore;
                outcome.reply.reset();
                outcome.settingsChanged = false;   // only a studio move changes the studio
            }

            settings = model.lamp;
        }

        auto heard = heardFor (text, localPort, from, shown);
        heard.note = moveRefused;

        // A join carries the Wi-Fi password, and anything may be a join gone wrong: every
        // datagram is answered, then wiped before anything else runs.
        lampsim::wipe (text);

        if (outcome.reply)
        {
            heard.reply = *outcome.reply;

            if (limiter.allow (ntohl (from.sin_addr.s_addr), ntohs (from.sin_port), steadyMs()))
                sendto (fd, outcome.reply->data(), outcome.reply->size(), 0,
                        reinterpret_cast<const sockaddr*> (&from), sizeof (from));
            else
                heard.replyHeld = true;
        }

        if (outcome.settingsChanged && owner.onSettingsChanged)
            owner.onSettingsChanged (settings);

        if (owner.onHeard)
            owner.onHeard (heard);
    }

    int readSome (int fd, int localPort)
    {
        int count = 0;

        for (; count < maxPerSocketPerRound; ++count)
        {
            char buffer[maxDatagram];
            sockaddr_in from {};
            socklen_t fromLength = sizeof (from);
            const auto size = recvfrom (fd, buffer, sizeof (buffer), 0, reinterpret_cast<sockaddr*> (&from), &fromLength);

            if (size < 0)
                break;

            std::string text (buffer, static_cast<size_t> (size));
            handle (fd, localPort, text, from);

            volatile char* bytes = buffer;

            for (ssize_t i = 0; i < size; ++i)
                bytes[i] = 0;
        }

        return count;
    }

    int pump (int timeoutMs)
    {
        std::lock_guard<std::mutex> lock (pumpMutex);
        int count = 0;

        for (const auto& listener : ports.waitReadable (timeoutMs))
        {
            // A studio move earlier in this round closed the old state port (its number may
            // even belong to a new socket by now): what it had waiting is gone with it.
            const auto current = ports.listeners();

            if (std::none_of (current.begin(), current.end(), [&] (const auto& l) { return l.fd == listener.fd && l.port == listener.port; }))
                continue;

            count += readSome (listener.fd, listener.port);
        }

        return count;
    }

    void tick (int64_t nowMs)
    {
        std::array<View, 6> views;
        std::array<bool, 6> touched {};

        {
            std::lock_guard<std::mutex> lock (modelMutex);
            views[0] = viewOf (model, model.lamp.studio, nowMs);

            for (int s = lampsim::minStudio; s <= lampsim::maxStudio; ++s)
                views[(size_t) s] = viewOf (model, s, nowMs);
        }

        // A repeat changes only lastHeardMs, which the views compare too, so viewers learn of each one.
        board.publish (views, touched);
    }

    void run()
    {
        using Clock = std::chrono::steady_clock;
        const std::chrono::milliseconds interval (options.announceIntervalMs);
        auto nextAnnouncement = Clock::now();
        auto nextTick = Clock::now();

        while (running)
        {
            auto wakeAt = nextTick;

            if (interval.count() > 0)
                wakeAt = std::min (wakeAt, nextAnnouncement);

            const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds> (wakeAt - Clock::now()).count();
            const int heard = pump ((int) std::clamp<int64_t> (waitMs, 0, tickMs));

            // Publish what a datagram changed at once; otherwise the tick notices lost signal.
            if (heard > 0 || Clock::now() >= nextTick)
            {
                tick (steadyMs());
                nextTick = Clock::now() + std::chrono::milliseconds (tickMs);
            }

            if (interval.count() > 0 && Clock::now() >= nextAnnouncement)
            {
                owner.announceNow();
                nextAnnouncement += interval;

                if (nextAnnouncement < Clock::now())
                    nextAnnouncement = Clock::now() + interval;
            }
        }
    }
};

//==============================================================================
LampNode::LampNode (NodeOptions options, Board& board)
    : impl (std::make_unique<Impl> (*this, std::move (options), board))
{
}

LampNode::~LampNode()
{
    stop();
    std::lock_guard<std::mutex> lock (impl->pumpMutex);
    impl->ports.close();
}

bool LampNode::open()
{
    std::lock_guard<std::mutex> lock (impl->pumpMutex);

    if (impl->ports.configSocket() >= 0)
        return true;

    if (const auto problem = impl->validate())
    {
        impl->error = *problem;
        return false;
    }

    if (! impl->ports.open (lamp().studio, impl->error))
        return false;

    impl->tick (steadyMs());
    return true;
}

std::string LampNode::lastError() const
{
    return impl->error;
}

void LampNode::start()
{
    if (impl->running || impl->ports.configSocket() < 0)
        return;

    impl->running = true;
    impl->thread = std::thread ([this] { impl->run(); });
}

void LampNode::stop()
{
    impl->running = false;

    if (impl->thread.joinable())
        impl->thread.join();
}

int LampNode::pump (int timeoutMs)
{
    return impl->pump (timeoutMs);
}

void LampNode::tick (int64_t nowMs)
{
    impl->tick (nowMs);
}

void LampNode::announceNow()
{
    const int fd = impl->ports.configSocket();

    if (fd < 0)
        return;

    const auto text = lampsim::announcementFor (lamp());
    const auto target = endpoint (*parseAddress (impl->options.announceTarget), impl->options.announcePort);
    sendto (fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*> (&target), sizeof (target));
}

int LampNode::configPort() const
{
    return impl->ports.configPort();
}

int LampNode::statePort() const
{
    return impl->options.allStudios ? 0 : lampsim::statePortFor (lamp().studio);
}

lampsim::LampState LampNode::lamp() const
{
    std::lock_guard<std::mutex> lock (impl->modelMutex);
    return impl->model.lamp;
}

int64_t LampNode::steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

int64_t LampNode::wallClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
}

} // namespace tolvolamp
