/*
 * Runs a simulated lamp for tests: each datagram the station reads passes through deliberate and
 * random loss, then changes the lamp's state, may be answered, and is logged. Answers and
 * announcements leave through one send path, which applies the same random loss and counts the
 * results. The station's thread and the test's calls meet in the state, log and error, all behind
 * stateMutex. That mutex is not recursive, so callbacks and sends run with it released. open() has
 * to succeed before announcements go out.
 */
#include "LampSim.h"
#include "LampStation.h"
#include "UdpHelpers.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lampsim
{
    using namespace lampcore;

    namespace
    {
        constexpr int threadPollMs = 50;   // how quickly stopThread() is noticed

        bool startsWith (const std::string& text, const char* prefix)
        {
            return text.rfind (prefix, 0) == 0;
        }

        // "lost" is a simulated loss, where nothing was handed to the system; "failed" means the
        // system refused the send.
        enum class SendResult
        {
            sent,
            lost,
            failed
        };

        LampStation::Reading reading()
        {
            LampStation::Reading r;
            r.socketOptions = { SO_REUSEADDR };   // tests rebind the same ports at once
            r.arrivalOrder = true;                // the log shows datagrams in the order they arrived
            r.roundMs = threadPollMs;
            return r;
        }
    }

    //==============================================================================
    struct Simulator::Impl : LampStation::Owner
    {
        // Members initialise in declaration order, so options is filled before rng takes its seed
        // and station its setup. Both read the member, since the parameter has been moved from by
        // then.
        Impl (Simulator& ownerToUse, Options optionsToUse)
            : owner (ownerToUse), options (std::move (optionsToUse)), rng (options.seed),
              station (options, reading(), *this)
        {
        }

        ~Impl() override
        {
            station.stop();
        }

        Simulator& owner;
        const Options options;

        mutable std::mutex stateMutex;   // guards state, log, rng, error and toLose
        LampState state;
        std::vector<Received> log;
        std::mt19937 rng;
        std::string error;
        std::optional<std::string> toLose;

        // Atomic, so counters() can read them without stateMutex while a round is running.
        std::atomic<int> receivedCount { 0 }, lostIn { 0 }, lostOut { 0 }, sentCount { 0 };

        // Last: it goes first, with its thread, while everything handle() touches is still here.
        LampStation station;

        void setError (const std::string& text)
        {
            std::lock_guard<std::mutex> lock (stateMutex);
            // Holds the latest problem only; a later success doesn't clear it.
            error = text;
        }

        bool dropped()
        {
            std::lock_guard<std::mutex> lock (stateMutex);

            // Without loss no number is drawn, so the generator stays where it was.
            if (options.lossRate <= 0.0)
                return false;

            // Built from the raw engine output, so a seed gives the same losses with any standard library.
            const double draw = double (rng() >> 8) / double (1 << 24);
            // The draw is a 24-bit number over 2^24, so it stays below 1: a rate of 1 loses
            // everything, and a rate of 0.25 loses raw values below 4194304.
            return draw < options.lossRate;
        }

        // What only the simulator checks; the station checks the addresses and ports.
        std::optional<std::string> validate() const
        {
            if (options.studio < minStudio || options.studio > maxStudio)
                return "studio must be 1..5";

            // Written as a negated range so that NaN is refused as well.
            if (! (options.lossRate >= 0.0 && options.lossRate <= 1.0))
                return "loss rate must be 0..1";

            return std::nullopt;
        }

        // Takes stateMutex itself, in dropped() and setError(), so the caller must not hold it.
        // The loss is drawn before sendIt runs, so a lost message never reaches the socket. A
        // failed send counts as neither sent nor lost.
        SendResult send (const std::function<bool (std::string&)>& sendIt)
        {
            if (dropped())
            {
                ++lostOut;
                return SendResult::lost;
            }

            if (std::string problem; ! sendIt (problem))
            {
                setError (problem);
                return SendResult::failed;
            }

            ++sentCount;
            return SendResult::sent;
        }

        // Takes the armed loss when this datagram is the one it waits for.
        bool lostOnPurpose (const Datagram& d)
        {
            std::lock_guard<std::mutex> lock (stateMutex);

            // The text must match exactly and arrive on the current studio's state port: with
            // studio 3 that is 4302. A copy on another studio's port leaves the loss armed.
            if (! toLose || *toLose != d.text || d.localPort != statePortFor (state.studio))
                return false;

            toLose.reset();
            return true;
        }

        void handle (Datagram& d) override
        {
            // Counted before any loss, so the received count includes the datagrams that are then
            // dropped.
            ++receivedCount;

            Received r;
            r.atMs = d.arrivalMs();
            r.localPort = d.localPort;
            r.from = udp::toString (d.from);

            // Tested before the random loss, so an armed loss is taken without using up a draw and
            // can't be pre-empted by one.
            if (lostOnPurpose (d))
            {
                ++lostIn;
                r.text = d.text;

                // The callback is the only place this datagram shows up, as it returns before the
                // log.
                if (owner.onLostOnPurpose)
                    owner.onLostOnPurpose (r);

                return;
            }

            // A random loss leaves no trace but the counter: no log entry, no callback, no change
            // of state.
            if (dropped())
            {
                ++lostIn;
                return;
            }

            r.text = d.text;

            std::optional<std::string> reply;

            {
                std::lock_guard<std::mutex> lock (stateMutex);
                // Asks the station rather than the options, where port 0 stands for a free one
                // picked later.
                const bool isConfig = d.localPort == station.configPort();

                // With all studios bound, the other studios' ports only record what arrives.
                if (isConfig || d.localPort == statePortFor (state.studio))
                {
                    // answerFor() may change state.studio, and follow() needs the old value to see
                    // a move and to go back. For a move from 2 to 4 it binds 4303 before letting
                    // 4301 go. The lock covers both calls, so studio() can't report a move that is
                    // then undone.
                    const int studioBefore = state.studio;
                    reply = answerFor (d.text, state, isConfig ? Channel::config : Channel::state);
                    r.note = station.follow (state, studioBefore);

                    // As the software lamp: a move that did not happen is not acknowledged.
                    if (! r.note.empty())
                    {
                        reply.reset();
                        error = r.note;
                    }
                }
            }

            if (reply)
            {
                r.reply = *reply;

                // The ration comes before the loss draw: a held answer uses no draw, while a lost
                // one has still used its share. When the system refuses the send, replyLost stays
                // false and the reason is in error.
                if (! station.mayReply (d))
                    r.replyHeld = true;
                else
                    r.replyLost = send ([&] (std::string& problem)
                                        {
                                            return station.reply (d, *reply, problem);
                                        })
                        == SendResult::lost;
            }

            {
                // Logged before onReceive, so a callback that calls received() finds this datagram
                // there, and with the lock released it can do so without deadlock.
                std::lock_guard<std::mutex> lock (stateMutex);
                log.push_back (r);
            }

            if (owner.onReceive)
                owner.onReceive (r);
        }

        void announceDue() override
        {
            // Uses the public call, so timed and requested announcements share the same loss and
            // counting.
            owner.announceNow();
        }
    };

    //==============================================================================
    Simulator::Simulator (Options options)
        : impl (std::make_unique<Impl> (*this, std::move (options)))
    {
        auto& s = impl->state;
        const auto& o = impl->options;
        // Replaces the whole state, so the simulator's own two settings have to follow it. No lock
        // is needed, as the thread has not been started yet.
        s = initialState (o);
        s.setupMode = o.setupMode;
        s.failJoin = o.failJoin;
    }

    // The station goes first: it stops its thread and closes the sockets.
    Simulator::~Simulator() = default;

    bool Simulator::open()
    {
        // Opening twice is harmless: the second call keeps the sockets and reports success.
        if (impl->station.isOpen())
            return true;

        std::string problem;

        // The studio range is checked first because the station leaves it to its caller.
        if (const auto own = impl->validate())
            problem = *own;
        else if (impl->station.open (impl->options.studio, problem))
            return true;

        impl->setError (problem);
        return false;
    }

    std::string Simulator::lastError() const
    {
        std::lock_guard<std::mutex> lock (impl->stateMutex);
        return impl->error;
    }

    int Simulator::pump (int timeoutMs)
    {
        return impl->station.pump (timeoutMs);
    }

    void Simulator::announceNow()
    {
        // Returns before send(), so a closed lamp uses no loss draw and changes no counter.
        if (! impl->station.isOpen())
            return;

        std::string text;

        {
            // The text is made under the lock and sent after it, because send() takes the same
            // mutex.
            std::lock_guard<std::mutex> lock (impl->stateMutex);
            text = announcementFor (impl->state);
        }

        impl->send ([&] (std::string& problem)
                    {
                        return impl->station.announce (text, problem);
                    });
    }

    void Simulator::startThread()
    {
        impl->station.start();
    }

    void Simulator::stopThread()
    {
        impl->station.stop();
    }

    void Simulator::loseNext (const std::string& text)
    {
        std::lock_guard<std::mutex> lock (impl->stateMutex);
        // One loss can be armed at a time: a second call before the first is used replaces it.
        impl->toLose = text;
    }

    std::vector<Received> Simulator::received() const
    {
        std::lock_guard<std::mutex> lock (impl->stateMutex);
        // Returns a copy, which stays valid while the thread goes on adding to the log.
        return impl->log;
    }

    std::vector<std::string> Simulator::statesOnPort (int port) const
    {
        std::lock_guard<std::mutex> lock (impl->stateMutex);
        std::vector<std::string> texts;

        // Matches by prefix, so "REC:7" is listed too although it is no light state. Texts come in
        // log order, repeats included.
        for (const auto& r : impl->log)
            if (r.localPort == port && (startsWith (r.text, "REC:") || startsWith (r.text, "PLAY:")))
                texts.push_back (r.text);

        return texts;
    }

    void Simulator::clearReceived()
    {
        std::lock_guard<std::mutex> lock (impl->stateMutex);
        // Empties the log only; the counters run on.
        impl->log.clear();
    }

    Counters Simulator::counters() const
    {
        // Four separate reads, so during a round the numbers may not belong to the same moment.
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

    lampcore::Light Simulator::light() const
    {
        std::lock_guard<std::mutex> lock (impl->stateMutex);
        return impl->state.light;
    }

    int Simulator::statePort() const
    {
        // studio() takes the lock, so this must not be called with stateMutex held. The port
        // follows the lamp's moves: studio 1 gives 4300.
        return statePortFor (studio());
    }

    int Simulator::configPort() const
    {
        return impl->station.configPort();
    }

}   // namespace lampsim
