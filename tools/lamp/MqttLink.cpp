/*
 * Keeps an MQTT broker informed of what the lamp shows, from one thread. run() loops: it starts an
 * attempt when one is allowed, gives the board's latest views to the bridge, publishes what the
 * bridge says is due, then sleeps in service() until the socket, the eventfd or a deadline wakes
 * it. libmosquitto's callbacks fire inside these calls on the same thread, so phase, bridge and
 * the id sets need no lock. Other threads meet the link through the mutex-guarded status, two
 * atomics and the eventfd. open() comes before start(); stop() lets the thread say goodbye and
 * joins it.
 */
#include "MqttLink.h"

#include "LampNode.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tolvolamp
{

    namespace
    {
        // Overwrites the characters before dropping them: clear() alone sets the length to zero
        // and leaves the bytes in the buffer.
        void wipe (std::string& secret)
        {
            // Stores through a volatile pointer must be carried out; plain ones into a string
            // about to be cleared could be optimised away.
            volatile char* p = secret.data();

            for (size_t i = 0; i < secret.size(); ++i)
                p[i] = 0;

            secret.clear();
        }

        // Longest a connection attempt may stand without the broker's answer before it counts as failed.
        constexpr int64_t answerWithinMs = 10000;

        // Publishes the broker has not acknowledged yet. Beyond this nothing more is handed to
        // the library (whose queue would grow with every change while a broker stalls): the
        // bridge keeps the newest value of each topic until the broker catches up.
        constexpr size_t maxInFlight = 32;

        // MOSQ_ERR_ERRNO only says that the reason is in errno, so the system's text for that
        // value is used instead of the library's.
        std::string attemptError (int rc, int savedErrno)
        {
            if (rc == MOSQ_ERR_ERRNO)
                return std::strerror (savedErrno);

            if (rc == MOSQ_ERR_EAI)
                return "cannot resolve the broker's name";

            return mosquitto_strerror (rc);
        }
    }

    struct MqttLink::Impl
    {
        // bridge is built from the options member, not from the parameter that was moved away;
        // this needs options to be declared before bridge.
        Impl (MqttLink& ownerToUse, MqttOptions optionsToUse, Board& boardToUse)
            : owner (ownerToUse), options (std::move (optionsToUse)), board (boardToUse),
              bridge (options.names, options.announcedBefore)
        {
        }

        // Runs after ~MqttLink has joined the thread. It also tidies up after an open() that
        // failed halfway, as each resource is released only if it was made.
        ~Impl()
        {
            if (client != nullptr)
                mosquitto_destroy (client);

            if (wakeFd >= 0)
            {
                // The board lets go of the descriptor before it is closed; otherwise a later
                // change could be written to a number the system has since given to another file.
                board.wakeOnChange (-1);
                ::close (wakeFd);
            }
        }

        // connectionEnded() uses the phase to tell a lost connection from a failed attempt, and
        // both from a refusal that was already counted.
        enum class Phase
        {
            idle,         // no socket: waiting for the next attempt
            attempting,   // a socket, no answer yet
            connected
        };

        MqttLink& owner;
        MqttOptions options;
        Board& board;

        // The link's thread alone.
        mqtt::Bridge bridge;
        mqtt::Backoff backoff;
        mosquitto* client = nullptr;
        Phase phase = Phase::idle;
        int64_t attemptedAtMs = 0, connectedAtMs = 0;
        // Starts at MQTT 5 and drops to 3.1.1 when a broker refuses that. Nothing sets it back, so
        // later reconnects stay on 3.1.1.
        int protocol = MQTT_PROTOCOL_V5;
        std::string lastLogged;   // the error last written to the log: each is said once
        std::set<int> announcedSaved;
        // QoS 0 publishes are left out, as no acknowledgement comes for them.
        std::set<int> inFlight;         // message ids not yet acknowledged
        std::set<int> unacknowledged;   // those of the goodbye

        // Ends the poll early: the board counts it up on a change, stop() on shutdown. It is -1
        // until open() makes it.
        int wakeFd = -1;
        std::atomic<bool> stopping { false };
        std::atomic<int> stopWaitMs { 1000 };
        std::thread thread;

        mutable std::mutex statusMutex;
        MqttStatus shared;   // what /health reads

        void say (const std::string& line, bool isError)
        {
            if (owner.onLine)
                owner.onLine (line, isError);
        }

        // change runs while the mutex is held, so it must not call status() or setStatus(): the
        // mutex is not recursive.
        void setStatus (const std::function<void (MqttStatus&)>& change)
        {
            std::lock_guard<std::mutex> lock (statusMutex);
            change (shared);
        }

        // For an attempt that came to nothing: the next one is pushed back. The loss of a standing
        // connection goes through backoff.lost() and note() instead.
        void failed (const std::string& why, int64_t nowMs)
        {
            backoff.failed (nowMs);
            note (why);
        }

        void note (const std::string& why)
        {
            setStatus ([&] (MqttStatus& s)
                       {
                           s.connected = false;
                           s.lastError = why;
                       });

            // The status is updated each time, the log only when the text differs from the last:
            // refused, refused, timed out, refused gives three lines. The lock is released by now,
            // so onLine may read status().
            if (why != lastLogged)
            {
                say ("tolvo-lamp: MQTT broker " + options.url.host + ":" + std::to_string (options.url.port) + ": " + why
                         + " (trying again, waiting up to " + std::to_string (mqtt::longestRetryMs / 1000) + " s between attempts)",
                     true);
                lastLogged = why;
            }
        }

        //==============================================================================
        static void onConnect (mosquitto*, void* self, int rc, int, const mosquitto_property*)
        {
            static_cast<Impl*> (self)->connectAnswered (rc);
        }

        static void onDisconnect (mosquitto*, void* self, int rc, const mosquitto_property*)
        {
            static_cast<Impl*> (self)->connectionEnded (rc);
        }

        // Erasing an id that a set does not hold does nothing, so one callback serves both
        // ordinary publishes and the goodbye.
        static void onPublish (mosquitto*, void* self, int mid, int, const mosquitto_property*)
        {
            static_cast<Impl*> (self)->inFlight.erase (mid);
            static_cast<Impl*> (self)->unacknowledged.erase (mid);
        }

        void connectAnswered (int rc)
        {
            const auto nowMs = LampNode::steadyMs();

            if (rc == 0)
            {
                phase = Phase::connected;
                connectedAtMs = nowMs;
                inFlight.clear();   // a clean session: what was in flight before is not waited for
                bridge.connected (nowMs);
                // Lets the same error be logged again if it returns after a working connection.
                lastLogged.clear();
                setStatus ([&] (MqttStatus& s)
                           {
                               s.connected = true;
                               s.mqtt5 = protocol == MQTT_PROTOCOL_V5;
                               s.lastError.clear();
                           });
                say ("tolvo-lamp: connected to the MQTT broker " + options.url.host + ":" + std::to_string (options.url.port)
                         + (protocol == MQTT_PROTOCOL_V5 ? " (MQTT 5)" : " (MQTT 3.1.1)") + " as " + options.names.lamp,
                     false);
                return;
            }

            // A broker of MQTT 3.1.1 only answers a version-5 connect with "unacceptable
            // protocol version": the next attempt speaks 3.1.1, at once.
            if (protocol == MQTT_PROTOCOL_V5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1))
            {
                protocol = MQTT_PROTOCOL_V311;
                mosquitto_int_option (client, MOSQ_OPT_PROTOCOL_VERSION, protocol);
                // backoff is not told of a failure, so the change of protocol adds no wait.
                phase = Phase::idle;
                return;
            }

            // Set here so that a disconnect reported after the refusal finds idle in
            // connectionEnded() and is not counted as a second failure.
            phase = Phase::idle;
            failed (std::string ("the broker refused the connection: ")
                        + (protocol == MQTT_PROTOCOL_V5 ? mosquitto_reason_string (rc) : mosquitto_connack_string (rc)),
                    nowMs);
        }

        void connectionEnded (int rc)
        {
            const auto nowMs = LampNode::steadyMs();
            // Kept before the reset, as the old phase decides what the end means. If it was idle
            // already, nothing more is done.
            const auto was = phase;
            phase = Phase::idle;

            if (was == Phase::connected)
            {
                bridge.disconnected();
                backoff.lost (connectedAtMs, nowMs);

                // While stopping, the end of the connection is expected and is not reported as an
                // error.
                if (! stopping)
                    note ("the connection was lost (" + std::string (mosquitto_strerror (rc)) + ")");
            }
            else if (was == Phase::attempting)
            {
                failed ("cannot connect (" + attemptError (rc, errno) + ")", nowMs);
            }
        }

        //==============================================================================
        bool open (std::string& why)
        {
            // The library must be initialised before its other calls; the static flag makes
            // several links in one process do it once.
            static std::once_flag initialised;
            std::call_once (initialised, []
                            {
                                mosquitto_lib_init();
                            });

            // Checked before anything is created, so that the message can name the option at
            // fault.
            if (! options.caFile.empty() && ! std::ifstream (options.caFile))
            {
                why = "cannot read --mqtt-ca " + options.caFile;
                return false;
            }

            wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

            // A clean session: what a previous run left in flight is not ours to finish; every
            // retained state is published again after each connection anyway.
            client = mosquitto_new (options.names.clientId().c_str(), true, this);

            // Whichever of the two was made stays in its member and is released by ~Impl.
            if (wakeFd < 0 || client == nullptr)
            {
                why = "cannot set up the MQTT client";
                return false;
            }

            mosquitto_int_option (client, MOSQ_OPT_PROTOCOL_VERSION, protocol);
            mosquitto_connect_v5_callback_set (client, onConnect);
            mosquitto_disconnect_v5_callback_set (client, onDisconnect);
            mosquitto_publish_v5_callback_set (client, onPublish);

            // The will travels in the connect packet, so it has to be set before the first
            // attempt.
            const auto last = mqtt::will (options.names);

            if (mosquitto_will_set_v5 (client, last.topic.c_str(), (int) last.payload.size(), last.payload.data(), last.qos, last.retain, nullptr) != MOSQ_ERR_SUCCESS)
            {
                why = "cannot set the MQTT last will";
                return false;
            }

            if (! options.user.empty())
            {
                // An empty password is passed as null: a login with a user name alone.
                const int rc = mosquitto_username_pw_set (client, options.user.c_str(), options.password.empty() ? nullptr : options.password.c_str());
                wipe (options.password);   // the library keeps its own copy for reconnects

                if (rc != MOSQ_ERR_SUCCESS)
                {
                    why = "cannot set the MQTT login";
                    return false;
                }
            }

            if (options.url.tls)
            {
                // The second argument is a single CA file, the third a folder of CA certificates;
                // one of the two is given.
                const int rc = options.caFile.empty() ? mosquitto_tls_set (client, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                                                      : mosquitto_tls_set (client, options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);

                if (rc != MOSQ_ERR_SUCCESS)
                {
                    why = "cannot set up TLS for the MQTT broker: " + std::string (mosquitto_strerror (rc));
                    return false;
                }
            }

            // Comes last, so the board gets the descriptor only when each step before has
            // succeeded.
            board.wakeOnChange (wakeFd);
            return true;
        }

        //==============================================================================
        void takeShown (int64_t nowMs)
        {
            mqtt::Shown shown;
            const auto own = board.latest (Board::ownStudio);

            if (own.version == 0)
                return;   // the lamp has not published yet

            // Brightness and mode come from the lamp's own studio even when all studios are
            // listed.
            shown.brightness = own.view.brightness;
            shown.mode = own.view.mode;

            if (options.allStudios)
                for (int s = lampcore::minStudio; s <= lampcore::maxStudio; ++s)
                    shown.studios.push_back (board.latest (s).view);
            else
                shown.studios.push_back (own.view);

            bridge.show (shown, nowMs);

            // Passed on only when the set differs from the last one reported, not on each pass.
            // announcedSaved starts empty, so the first set with a studio in it is reported.
            if (const auto announced = bridge.announced(); announced != announcedSaved)
            {
                announcedSaved = announced;

                if (owner.onAnnounced)
                    owner.onAnnounced (announced);
            }
        }

        // mid may be null; goodbye() passes one to learn which acknowledgement to wait for. A
        // message the library did not accept is not entered in inFlight.
        void publish (const mqtt::Message& m, int* mid)
        {
            mosquitto_property* properties = nullptr;

            // Message expiry exists only in MQTT 5; over 3.1.1 the message goes out without it.
            if (protocol == MQTT_PROTOCOL_V5 && m.expirySeconds > 0)
                mosquitto_property_add_int32 (&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, (uint32_t) m.expirySeconds);

            int id = 0;

            if (mosquitto_publish_v5 (client, &id, m.topic.c_str(), (int) m.payload.size(), m.payload.data(), m.qos, m.retain, properties) == MOSQ_ERR_SUCCESS && m.qos > 0)
                inFlight.insert (id);

            // The property list still belongs to this method after the publish, so it is freed on
            // success and failure alike.
            mosquitto_property_free_all (&properties);

            if (mid != nullptr)
                *mid = id;
        }

        void attempt (int64_t nowMs)
        {
            // Counted before the call, so attempts that fail at once are included. A broker that
            // takes only 3.1.1 costs two, one for each protocol.
            setStatus ([this] (MqttStatus& s)
                       {
                           ++s.attempts;
                           s.mqtt5 = protocol == MQTT_PROTOCOL_V5;
                       });
            // Cleared before the call and copied right after it, so that the reported reason is
            // neither an older error nor one set by a later call.
            errno = 0;
            const int rc = mosquitto_connect_bind_async (client, options.url.host.c_str(), options.url.port, mqtt::keepAliveSeconds, nullptr);
            const int savedErrno = errno;

            if (rc != MOSQ_ERR_SUCCESS)
            {
                phase = Phase::idle;
                failed ("cannot connect (" + attemptError (rc, savedErrno) + ")", nowMs);
                return;
            }

            // Success here means only that the connection is under way. The broker's answer comes
            // later through onConnect, during service().
            phase = Phase::attempting;
            attemptedAtMs = nowMs;
        }

        // One pass of the socket: what can be read, what waits to be written, the keep-alive.
        void service (int timeoutMs)
        {
            pollfd fds[2] {};
            fds[0] = { wakeFd, POLLIN, 0 };
            const int sock = mosquitto_socket (client);
            nfds_t count = 1;

            if (sock >= 0)
            {
                // POLLOUT is asked for only while the library has something to send. An idle
                // socket is nearly always writable, so asking each time would make poll return at
                // once and the loop spin.
                fds[1] = { sock, (short) (POLLIN | (mosquitto_want_write (client) ? POLLOUT : 0)), 0 };
                count = 2;
            }

            // After an interrupted poll the results are not usable; the caller's loop comes round
            // again with fresh deadlines.
            if (::poll (fds, count, std::max (0, timeoutMs)) < 0)
                return;

            if (fds[0].revents & POLLIN)
            {
                // Reading sets the eventfd back to zero; left unread, it would end each later poll
                // at once. Several changes since the last pass become one wake.
                uint64_t counted = 0;
                [[maybe_unused]] const auto got = ::read (wakeFd, &counted, sizeof (counted));
            }

            if (count == 2)
            {
                // Errors and hang-ups go to the read too: there the library notices a dead
                // connection and calls onDisconnect.
                if (fds[1].revents & (POLLIN | POLLERR | POLLHUP))
                    mosquitto_loop_read (client, 1);

                // The socket is asked for again because the read may have closed it.
                if (mosquitto_socket (client) >= 0 && (fds[1].revents & POLLOUT))
                    mosquitto_loop_write (client, 1);

                // Needed even when the poll timed out, since keep-alive pings are sent from here.
                if (mosquitto_socket (client) >= 0)
                    mosquitto_loop_misc (client);
            }
        }

        void run()
        {
            while (! stopping)
            {
                auto nowMs = LampNode::steadyMs();

                if (phase == Phase::idle && backoff.mayTry (nowMs))
                    attempt (nowMs);

                if (phase == Phase::attempting && nowMs - attemptedAtMs >= answerWithinMs)
                {
                    mosquitto_disconnect (client);
                    phase = Phase::idle;
                    failed ("no answer within " + std::to_string (answerWithinMs / 1000) + " s", nowMs);
                }

                takeShown (nowMs);

                // Checked once for the batch, not for each message: with 31 in flight, all that is
                // due still goes out.
                if (inFlight.size() < maxInFlight)
                    for (const auto& m : bridge.due (nowMs))
                        publish (m, nullptr);

                int64_t waitMs = 1000;   // the keep-alive's own pace

                // While the broker owes acknowledgements, what is due waits for them (they wake the poll).
                if (const auto next = bridge.nextDueAt (nowMs); next && inFlight.size() < maxInFlight)
                    waitMs = std::min (waitMs, *next - nowMs);

                if (phase == Phase::idle)
                    waitMs = std::min (waitMs, backoff.nextAttemptAt() - nowMs);

                // A deadline already past gives a negative wait, which becomes 0: the poll looks
                // and returns. With the next publish due in 250 ms and a connection standing, it
                // sleeps at most 250 ms.
                service ((int) std::clamp<int64_t> (waitMs, 0, 1000));
            }

            goodbye();
        }

        void goodbye()
        {
            if (phase != Phase::connected)
                return;

            // The will is only for an end without a word: a clean stop says it itself.
            for (const auto& m : bridge.goodbye())
            {
                int mid = 0;
                publish (m, &mid);
                unacknowledged.insert (mid);
            }

            // One deadline for all the messages together, not one for each.
            const auto until = LampNode::steadyMs() + stopWaitMs.load();

            // Ends at the last acknowledgement, a lost connection or the deadline, whichever is
            // first.
            while (! unacknowledged.empty() && phase == Phase::connected && LampNode::steadyMs() < until)
                service ((int) std::clamp<int64_t> (until - LampNode::steadyMs(), 0, 50));

            mosquitto_disconnect (client);

            // Gives the disconnect packet time to leave: up to five polls of 10 ms, fewer if the
            // library closes the socket sooner.
            for (int i = 0; i < 5 && mosquitto_socket (client) >= 0; ++i)
                service (10);
        }
    };

    //==============================================================================
    MqttLink::MqttLink (MqttOptions options, Board& board)
        : impl (std::make_unique<Impl> (*this, std::move (options), board))
    {
    }

    MqttLink::~MqttLink()
    {
        // Has to happen before impl goes: the thread works inside Impl, and destroying a joinable
        // std::thread ends the program.
        stop (1000);
    }

    bool MqttLink::open (std::string& why)
    {
        return impl->open (why);
    }

    void MqttLink::start()
    {
        // Does nothing without a client or while the thread runs. stopping is never set back, so a
        // link once stopped does not resume.
        if (impl->client == nullptr || impl->thread.joinable())
            return;

        impl->thread = std::thread ([this]
                                    {
                                        impl->run();
                                    });
    }

    void MqttLink::stop (int waitMs)
    {
        // A second call finds the thread already joined and returns. Do not call this from onLine
        // or onAnnounced: they run on the very thread it joins.
        if (! impl->thread.joinable())
            return;

        // Stored before stopping, so that the thread, once it sees the flag, also sees this wait.
        // The write then ends a poll that could otherwise last up to a second.
        impl->stopWaitMs = waitMs;
        impl->stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (impl->wakeFd, &one, sizeof (one));
        impl->thread.join();
    }

    MqttStatus MqttLink::status() const
    {
        // The copy is made under the lock, so its fields belong together.
        std::lock_guard<std::mutex> lock (impl->statusMutex);
        return impl->shared;
    }

    std::string MqttLink::healthJson() const
    {
        const auto s = status();
        return nlohmann::json { { "connected", s.connected }, { "mqtt5", s.mqtt5 }, { "lastError", s.lastError }, { "attempts", s.attempts } }.dump();
    }

}   // namespace tolvolamp
