/*
 * Runs the lamp's rounds on the network: wait, read what is queued, put it in order, hand each
 * datagram to the owner and wipe its text. roundMutex is held by open, close and the whole of
 * pump, so the sockets change only between rounds or from inside the owner's handle. That handler
 * must therefore not call those three, as the mutex would be locked twice. A round can be pumped
 * directly, or start runs them on a thread that also times roundDone and the announcements. open
 * has to come before start, which does nothing without a socket.
 */
#include "LampStation.h"
#include "Addresses.h"
#include "UdpHelpers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace lampcore
{
    using namespace udp;

    namespace
    {
        // recvmsg cuts a longer datagram to this size and the rest is lost.
        constexpr size_t maxDatagram = 1500;

        int64_t nowNs (clockid_t clock)
        {
            timespec ts {};
            clock_gettime (clock, &ts);
            return int64_t (ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }

        // Kernel receive stamps: nanoseconds where the system has them (Linux), microseconds
        // elsewhere (macOS and the BSDs).
#if defined(SO_TIMESTAMPNS)
        constexpr int stampOption = SO_TIMESTAMPNS, stampMessage = SCM_TIMESTAMPNS;
        using Stamp = timespec;
        int64_t stampNs (const Stamp& s) { return int64_t (s.tv_sec) * 1000000000 + s.tv_nsec; }
#else
        constexpr int stampOption = SO_TIMESTAMP, stampMessage = SCM_TIMESTAMP;
        using Stamp = timeval;
        int64_t stampNs (const Stamp& s) { return int64_t (s.tv_sec) * 1000000000 + int64_t (s.tv_usec) * 1000; }
#endif

        LampPorts::Setup portsFor (const LampSetup& setup, const LampStation::Reading& reading)
        {
            // A copy, so the stamp option reaches the sockets without changing the owner's reading
            // settings. Without it, the arrival time is the moment of reading.
            auto options = reading.socketOptions;

            if (reading.arrivalOrder)
                options.push_back (stampOption);

            return { setup.address, setup.configPort, setup.allStudios, options, setup.freeBind };
        }

        // Gives the first reason found, or nothing when the setup can be used.
        std::optional<std::string> refusal (const LampSetup& setup)
        {
            const std::pair<const std::string&, AddressUse> addresses[] = {
                { setup.address, AddressUse::standAt }, { setup.announceTarget, AddressUse::announceTo }
            };

            for (const auto& [address, use] : addresses)
            {
                if (auto why = addressRefusal (address, use))
                    return why;

                if (auto why = placeRefusal (address, setup.studioNetwork))
                    return address + " is outside 127.0.0.0/8: " + *why;
            }

            // Port 0 passes, since it asks for any free port. 4300 to 4304 are refused because the
            // lamp may need to bind them as state ports.
            if (setup.configPort < 0 || setup.configPort > 65535 || studioForPort (setup.configPort) != 0)
                return "config port must be 0..65535 and not a state port";

            // Here 0 is refused: this is a destination, and there is no free port to choose.
            if (setup.announcePort < 1 || setup.announcePort > 65535)
                return "announce port must be 1..65535";

            return std::nullopt;
        }

        // True means the system accepted the datagram, not that it arrived.
        bool sendTo (int fd, const std::string& text, const sockaddr_in& to, std::string& error)
        {
            if (fd < 0)
            {
                error = "not open";
                return false;
            }

            if (sendto (fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to)) < 0)
            {
                error = systemError ("sendto " + toString (to));
                return false;
            }

            return true;
        }
    }

    LampState initialState (const LampSetup& setup)
    {
        LampState lamp;
        lamp.address = setup.address;
        // A studio out of range is clamped here, 9 becoming 5, whereas a "STUDIO:9" message is
        // ignored.
        lamp.studio = std::clamp (setup.studio, minStudio, maxStudio);
        lamp.brightness = std::clamp (setup.brightness, minBrightness, maxBrightness);
        lamp.mode = setup.mode == 1 ? 1 : 0;
        return lamp;
    }

    // Members are initialised in the order they are declared, so place and reading must be
    // declared before ports and limiter, which are built from them. No socket is opened yet.
    LampStation::LampStation (LampSetup setupToUse, Reading readingToUse, Owner& ownerToUse)
        : place (std::move (setupToUse)), reading (std::move (readingToUse)), owner (ownerToUse),
          ports (portsFor (place, reading)), limiter (place.repliesPerSender, place.repliesPerAddress, place.repliesOverall)
    {
    }

    // The thread is joined before the sockets close, so no round is still using them.
    LampStation::~LampStation()
    {
        stop();
        close();
    }

    bool LampStation::open (int studio, std::string& error)
    {
        std::lock_guard<std::mutex> lock (roundMutex);

        if (ports.configSocket() >= 0)
            return true;

        if (const auto problem = refusal (place))
        {
            error = *problem;
            return false;
        }

        return ports.open (studio, error);
    }

    void LampStation::close()
    {
        std::lock_guard<std::mutex> lock (roundMutex);
        ports.close();
    }

    // Empties one socket into round, up to readsPerSocket datagrams; 0 or less sets no limit. The
    // limit keeps a busy port from holding up the others, and what is left waits for the next
    // round.
    void LampStation::read (const LampPorts::Listener& listener, int64_t realToSteadyNs, std::vector<Datagram>& round)
    {
        for (int count = 0; reading.readsPerSocket <= 0 || count < reading.readsPerSocket; ++count)
        {
            char buffer[maxDatagram];
            char control[CMSG_SPACE (sizeof (Stamp))];
            Datagram d;
            iovec io { buffer, sizeof (buffer) };
            msghdr message {};
            message.msg_name = &d.from;
            message.msg_namelen = sizeof (d.from);
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof (control);

            const auto size = recvmsg (listener.fd, &message, 0);

            // An empty queue ends here too, because the sockets do not block.
            if (size < 0)
                return;

            // Stands unless a kernel stamp replaces it below.
            d.arrivalNs = nowNs (CLOCK_MONOTONIC);

            for (auto* c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
            {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == stampMessage)
                {
                    Stamp stamp {};
                    // Copied rather than cast, as the control data need not be aligned for a
                    // Stamp.
                    std::memcpy (&stamp, CMSG_DATA (c), sizeof (stamp));
                    // Kernel stamps follow the real-time clock, while the rest uses the steady
                    // one. If the steady clock shows 500 when real time shows 9000, the offset is
                    // -8500 and a stamp of 8990 becomes 490.
                    d.arrivalNs = stampNs (stamp) + realToSteadyNs;
                }
            }

            d.fd = listener.fd;
            d.localPort = listener.port;
            // A datagram of zero bytes is valid and is passed on as an empty text.
            d.text.assign (buffer, static_cast<size_t> (size));

            // The datagram may be a join: its password stays in the one string that is wiped.
            volatile char* bytes = buffer;

            for (ssize_t i = 0; i < size; ++i)
                bytes[i] = 0;

            round.push_back (std::move (d));
        }
    }

    int LampStation::pump (int timeoutMs)
    {
        std::lock_guard<std::mutex> lock (roundMutex);

        if (ports.waitReadable (timeoutMs).empty())
            return 0;

        // Everything waiting is read before any of it is handled: a studio move in this round
        // closes the old state port, and what it held still counts as heard there.
        const auto realToSteadyNs = nowNs (CLOCK_MONOTONIC) - nowNs (CLOCK_REALTIME);
        std::vector<Datagram> round;

        // Every socket is read, not just those reported ready, so a datagram that came in since
        // the wait joins this round. Without arrivalOrder this is also the order of handling,
        // configuration port first.
        for (const auto& listener : ports.listeners())
            read (listener, realToSteadyNs, round);

        // Kernel receive times put datagrams from different sockets back into the order they arrived.
        if (reading.arrivalOrder)
            std::stable_sort (round.begin(), round.end(),
                              [] (const Datagram& a, const Datagram& b)
                              {
                                  // The sort is stable, so equal stamps keep the order in which
                                  // they were read.
                                  return a.arrivalNs < b.arrivalNs;
                              });

        for (auto& d : round)
        {
            owner.handle (d);
            // The owner must have taken what it needs from the text by the time handle returns.
            wipe (d.text);
        }

        return static_cast<int> (round.size());
    }

    // Moves the state port after a message may have changed the studio. It takes no lock although
    // it replaces listeners, so it belongs inside handle, where pump holds roundMutex. If studio 4
    // cannot be bound from studio 2, lamp.studio goes back to 2 and the reason is returned; an
    // empty string means all is well.
    std::string LampStation::follow (LampState& lamp, int studioBefore)
    {
        std::string why;

        if (lamp.studio == studioBefore || ports.followStudio (lamp.studio, why))
            return {};

        // Built before the number is put back, as it names the refused studio.
        const auto refused = "studio " + std::to_string (lamp.studio) + " refused, staying in studio "
            + std::to_string (studioBefore) + ": " + why;
        lamp.studio = studioBefore;
        return refused;
    }

    bool LampStation::mayReply (const Datagram& to)
    {
        // A true result has already used up one reply, so ask once for each reply. The limiter is
        // given the datagram's own time, so replies to a queue read in one go are counted by when
        // its datagrams came.
        return limiter.allow (ntohl (to.from.sin_addr.s_addr), ntohs (to.from.sin_port), to.arrivalMs());
    }

    bool LampStation::reply (const Datagram& to, const std::string& text, std::string& error)
    {
        // Sent from the socket the datagram came in on, so the sender sees the answer come from
        // the port it wrote to.
        return sendTo (to.fd, text, to.from, error);
    }

    bool LampStation::announce (const std::string& text, std::string& error)
    {
        return sendTo (ports.configSocket(), text, endpoint (*parseAddress (place.announceTarget), place.announcePort), error);
    }

    void LampStation::start()
    {
        if (running || ports.configSocket() < 0)
            return;

        // Set before the thread exists; otherwise run could find it false and return at once.
        running = true;
        thread = std::thread ([this]
                              {
                                  run();
                              });
    }

    void LampStation::stop()
    {
        // The loop notices this after its current pass, whose wait is at most roundMs. Calling it
        // from an owner callback on that thread would make the thread join itself.
        running = false;

        if (thread.joinable())
            thread.join();
    }

    void LampStation::run()
    {
        using Clock = std::chrono::steady_clock;
        const std::chrono::milliseconds interval (place.announceIntervalMs), roundTime (reading.roundMs);
        // Both times start as due, so the first pass does not wait and the owner is called
        // straight away.
        auto nextAnnouncement = Clock::now();
        auto nextRound = Clock::now();

        while (running)
        {
            auto wakeAt = nextRound;

            // An interval of 0 or less turns announcements off.
            if (interval.count() > 0)
                wakeAt = std::min (wakeAt, nextAnnouncement);

            const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds> (wakeAt - Clock::now()).count();
            // With a round due in 80 ms and an announcement in 30, this waits 30. An overdue time
            // is negative and becomes 0, which still reads what is queued.
            const int heard = pump ((int) std::clamp<int64_t> (waitMs, 0, roundTime.count()));

            // What a datagram changed goes out at once; otherwise the owner looks every round.
            if (heard > 0 || Clock::now() >= nextRound)
            {
                // pump has released roundMutex by now, so this callback, like announceDue, runs
                // without it.
                owner.roundDone();
                nextRound = Clock::now() + roundTime;
            }

            if (interval.count() > 0 && Clock::now() >= nextAnnouncement)
            {
                owner.announceDue();
                // Counting from the due time keeps small delays from adding up: with 1000 ms, one
                // due at 5000 and sent at 5007 is followed by 6000. If it is already 8200 by then,
                // the next is 9200.
                nextAnnouncement += interval;

                // After a stall, carry on at the interval rather than catching up in a burst.
                if (nextAnnouncement < Clock::now())
                    nextAnnouncement = Clock::now() + interval;
            }
        }
    }

}   // namespace lampcore
