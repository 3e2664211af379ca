#include "WebServer.h"

#include "LampNode.h"
#include "Page.h"
#include "Service.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvolamp
{

    namespace
    {
        const char* const textPlain = "text/plain; charset=utf-8";

        // The page has no outside content at all; a browser should not fetch or run any.
        const httplib::Headers securityHeaders {
            { "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'" },
            { "X-Content-Type-Options", "nosniff" },
            { "Referrer-Policy", "no-referrer" },
            { "Cache-Control", "no-store" },
        };

        void refuse (httplib::Response& res, int status, const std::string& why)
        {
            res.status = status;
            res.set_content (why + "\n", textPlain);
        }
    }

    //==============================================================================
    namespace
    {
        // The connection a server thread is serving now, for the stream it may hand to a viewer.
        thread_local int currentConnection = -1;

        // Set when the request just answered could not be parsed: after it nothing on the
        // connection can be trusted to start a request, so the connection ends.
        thread_local bool malformedRequest = false;

        constexpr int sliceMs = 100;   // how long any wait goes without looking at the stop flag

        bool waitFor (int fd, short events, int ms, const std::atomic<bool>& stopping)
        {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);

            for (;;)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - std::chrono::steady_clock::now()).count();

                if (stopping || left < 0)
                    return false;

                pollfd p { fd, events, 0 };
                const int ready = ::poll (&p, 1, (int) std::min<int64_t> (left, sliceMs));

                if (ready > 0)
                    return (p.revents & (events | POLLHUP | POLLERR)) != 0;

                if (ready < 0 && errno != EINTR)
                    return false;
            }
        }

        // True once the viewer has gone: closed, reset, or given up on by TCP.
        bool connectionGone (int fd)
        {
            if (fd < 0)
                return false;

            pollfd p { fd, POLLIN, 0 };
#ifdef POLLRDHUP
            p.events |= POLLRDHUP;
#endif
            if (::poll (&p, 1, 0) <= 0)
                return false;

            if ((p.revents & (POLLHUP | POLLERR)) != 0)
                return true;

            // A viewer sends nothing after its request: readable means it closed (or misbehaves).
            char byte;
            return ::recv (fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        }

        bool equalsIgnoringCase (const std::string& a, const char* b)
        {
            const auto length = std::char_traits<char>::length (b);
            return a.size() == length
                && std::equal (a.begin(), a.end(), b, [] (char x, char y)
                               {
                                   return std::tolower ((unsigned char) x) == std::tolower ((unsigned char) y);
                               });
        }
    }

    // A connection with limits the library has no setting for: what one request may send before
    // its head is complete (bytes and time), so neither an endless header nor a trickle of one
    // byte at a time can grow memory or hold a thread for long. Reads and writes wait at most
    // the timeout, and give up at once when the server stops; writes never raise SIGPIPE. The
    // head of each request is read here first, so the lamp can look at it before the library does.
    class GuardedStream : public httplib::Stream
    {
    public:
        GuardedStream (int fdToUse, int timeoutMs, size_t requestBudget, int requestDeadlineMs, const std::atomic<bool>& stoppingFlag)
            : fd (fdToUse), timeout (timeoutMs), budget (requestBudget), deadlineMs (requestDeadlineMs), stopping (stoppingFlag)
        {
        }

        void nextRequest()
        {
            left = budget;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (deadlineMs);
        }

        // The next request's head (up to and with its empty line), left unread for the library;
        // none when the connection ended, or the head did not come whole within budget and deadline.
        std::optional<std::string> peekHead()
        {
            for (;;)
            {
                const std::string_view waiting (buffer.data() + start, end - start);
                const auto crlf = waiting.find ("\r\n\r\n");
                const auto lf = waiting.find ("\n\n");
                const auto headEnd = std::min (crlf == waiting.npos ? crlf : crlf + 4, lf == waiting.npos ? lf : lf + 2);

                if (headEnd != waiting.npos)
                    return std::string (waiting.substr (0, headEnd));

                if (! fill())
                    return std::nullopt;
            }
        }

        // Puts a shorter head in place of the one peekHead returned.
        void replaceHead (size_t length, const std::string& head)
        {
            if (head.size() > length)
                return;

            std::copy (head.begin(), head.end(), buffer.data() + start + length - head.size());
            start += length - head.size();
        }

        bool hasPending() const { return start < end; }

        bool is_readable() const override
        {
            return hasPending() || waitFor (fd, POLLIN, readWaitMs(), stopping);
        }

        bool is_writable() const override
        {
            return waitFor (fd, POLLOUT, timeout, stopping);
        }

        ssize_t read (char* ptr, size_t size) override
        {
            if (! hasPending() && ! fill())
                return -1;

            const auto n = std::min (size, end - start);
            std::copy (buffer.data() + start, buffer.data() + start + n, ptr);
            start += n;
            return (ssize_t) n;
        }

        ssize_t write (const char* ptr, size_t size) override
        {
            if (! waitFor (fd, POLLOUT, timeout, stopping))
                return -1;

            return ::send (fd, ptr, size, sendFlags);
        }

        void get_remote_ip_and_port (std::string& ip, int& port) const override
        {
            address (getpeername, ip, port);
        }

        void get_local_ip_and_port (std::string& ip, int& port) const override
        {
            address (getsockname, ip, port);
        }

        socket_t socket() const override { return fd; }

    private:
#ifdef MSG_NOSIGNAL
        static constexpr int sendFlags = MSG_NOSIGNAL;
#else
        static constexpr int sendFlags = 0;   // SIGPIPE is ignored by the program instead
#endif

        // One read from the socket into what is waiting, within what this request may still send.
        bool fill()
        {
            if (left == 0 || ! waitFor (fd, POLLIN, readWaitMs(), stopping))
                return false;

            // What is waiting moves to the front; the buffer holds one request's budget and more.
            std::copy (buffer.data() + start, buffer.data() + end, buffer.data());
            end -= start;
            start = 0;

            if (end == buffer.size())
                return false;

            const auto n = ::recv (fd, buffer.data() + end, std::min (buffer.size() - end, left), 0);

            if (n <= 0)
                return false;

            left -= (size_t) n;
            end += (size_t) n;
            return true;
        }

        int readWaitMs() const
        {
            const auto untilDeadline = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            return (int) std::clamp<int64_t> (untilDeadline, 0, timeout);
        }

        template <typename Query>
        void address (Query query, std::string& ip, int& port) const
        {
            sockaddr_in a {};
            socklen_t length = sizeof (a);
            char text[INET_ADDRSTRLEN] = {};

            if (query (fd, reinterpret_cast<sockaddr*> (&a), &length) == 0 && a.sin_family == AF_INET)
            {
                inet_ntop (AF_INET, &a.sin_addr, text, sizeof (text));
                port = ntohs (a.sin_port);
            }

            ip = text;
        }

        const int fd;
        const int timeout;
        const size_t budget;
        const int deadlineMs;
        const std::atomic<bool>& stopping;
        size_t left = 0;
        std::chrono::steady_clock::time_point deadline;
        std::array<char, 32 * 1024> buffer;   // read from the socket, not yet taken by the library: [start, end)
        size_t start = 0, end = 0;
    };

    // What the lamp does with a request head before the library parses it.
    struct HeadCheck
    {
        bool hasBody = false;       // Content-Length other than 0, or Transfer-Encoding
        std::string withoutRange;   // the head with any Range line taken out
    };

    HeadCheck checkHead (const std::string& head)
    {
        HeadCheck result;
        size_t at = 0;
        bool first = true;

        while (at < head.size())
        {
            auto end = head.find ('\n', at);
            end = end == std::string::npos ? head.size() : end + 1;
            const auto line = head.substr (at, end - at);
            at = end;
            const auto colon = line.find (':');

            if (! first && colon != std::string::npos)
            {
                const auto name = line.substr (0, colon);
                auto value = line.substr (colon + 1);
                value.erase (0, value.find_first_not_of (" \t"));
                value.erase (value.find_last_not_of (" \t\r\n") + 1);

                if (equalsIgnoringCase (name, "Transfer-Encoding")
                    || (equalsIgnoringCase (name, "Content-Length") && (value.empty() || value.find_first_not_of ('0') != std::string::npos)))
                    result.hasBody = true;

                // A range of a page a few KiB long saves nothing, and the library builds every part
                // of a many-range answer in memory: the whole body it is.
                if (equalsIgnoringCase (name, "Range"))
                    continue;
            }

            first = false;
            result.withoutRange += line;
        }

        return result;
    }

    // The library's server with its connection handling replaced by one on a GuardedStream.
    class GuardedServer : public httplib::Server
    {
    public:
        int timeoutMs = 3000;
        int keepAliveMs = 5000;   // what the Keep-Alive header promises, see configure()
        int keepAliveRequests = 20;
        size_t requestBudget = 16 * 1024;   // a request head of this page is a few hundred bytes
        int requestDeadlineMs = 5000;
        int userTimeoutMs = 20000;
        std::string refusal;   // the whole answer to a request that carries a body
        int maxConnectionsPerAddress = 16;
        std::atomic<bool> stopping { false };

    private:
        std::mutex connectionsMutex;
        std::map<uint32_t, int> connectionsPerAddress;   // only addresses with a connection being served

        static uint32_t peerOf (socket_t sock)
        {
            sockaddr_in peer {};
            socklen_t length = sizeof (peer);
            return getpeername (sock, reinterpret_cast<sockaddr*> (&peer), &length) == 0 ? ntohl (peer.sin_addr.s_addr) : 0;
        }

        // Each connection holds a server thread while it is read: one address opening hundreds
        // and sending nothing would keep every other screen waiting behind them in the queue.
        bool enter (uint32_t peer)
        {
            std::lock_guard<std::mutex> lock (connectionsMutex);
            auto& count = connectionsPerAddress[peer];

            if (count >= maxConnectionsPerAddress)
                return false;

            ++count;
            return true;
        }

        void leave (uint32_t peer)
        {
            std::lock_guard<std::mutex> lock (connectionsMutex);

            if (auto found = connectionsPerAddress.find (peer); found != connectionsPerAddress.end() && --found->second <= 0)
                connectionsPerAddress.erase (found);
        }

        bool process_and_close_socket (socket_t sock) override
        {
            const auto peer = peerOf (sock);

            if (! enter (peer))
            {
                // Closed before a byte is read: costs the queue nothing but this moment.
                ::close (sock);
                return true;
            }

            const bool served = serve (sock);
            leave (peer);
            return served;
        }

        bool serve (socket_t sock)
        {
            const int one = 1;
            setsockopt (sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));

            // A viewer that vanished without a word (its Wi-Fi gone) is given up on once what was
            // sent to it stays unacknowledged this long, instead of the system's quarter hour.
#if defined(TCP_USER_TIMEOUT)
            const unsigned int userTimeout = (unsigned int) userTimeoutMs;
            setsockopt (sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof (userTimeout));
#elif defined(TCP_RXT_CONNDROPTIME)
            const int dropAfterSeconds = std::max (1, userTimeoutMs / 1000);
            setsockopt (sock, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &dropAfterSeconds, sizeof (dropAfterSeconds));
#endif

            // A send that found room but not enough still gives up after the timeout.
            timeval limit { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
            setsockopt (sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof (limit));

            GuardedStream stream (sock, timeoutMs, requestBudget, requestDeadlineMs, stopping);
            currentConnection = sock;
            bool connectionClosed = false;

            for (int count = keepAliveRequests; count > 0 && ! connectionClosed && ! stopping; --count)
            {
                // Between requests a connection may idle as long as the Keep-Alive header says.
                if (count < keepAliveRequests && ! stream.hasPending() && ! waitFor (sock, POLLIN, keepAliveMs, stopping))
                    break;

                stream.nextRequest();

                // A request body is never read: left on the connection it would be taken for the
                // next request. Such a request is refused and its connection closed.
                if (const auto head = stream.peekHead())
                {
                    const auto checked = checkHead (*head);

                    if (checked.hasBody)
                    {
                        stream.write (refusal.data(), refusal.size());
                        break;
                    }

                    if (checked.withoutRange.size() != head->size())
                        stream.replaceHead (head->size(), checked.withoutRange);
                }

                malformedRequest = false;

                if (! process_request (stream, count == 1, connectionClosed, nullptr) || malformedRequest)
                    break;
            }

            currentConnection = -1;
            ::shutdown (sock, SHUT_RDWR);
            ::close (sock);
            return true;
        }
    };

    //==============================================================================
    struct WebServer::Impl
    {
        Impl (WebOptions optionsToUse, Board& boardToUse)
            : options (std::move (optionsToUse)), board (boardToUse)
        {
        }

        const WebOptions options;
        Board& board;
        GuardedServer server;
        socket_t listeningSocket = -1;
        std::thread thread;
        std::atomic<int> viewers { 0 };
        std::atomic<bool> listenEnded { false };
        std::mutex viewersMutex;
        std::map<std::string, int> viewersPerAddress;   // only addresses with a stream open
        int boundPort = 0;
        std::string error;

        // 0 for the lamp's own studio ("/"), 1..5 for /studio/N; -1 when this lamp does not show it.
        int studioFor (const httplib::Request& req) const
        {
            if (req.matches.size() < 2 || req.matches[1].length() == 0)
                return Board::ownStudio;

            const int studio = req.matches[1].str()[0] - '0';

            if (options.allStudios || board.latest (Board::ownStudio).view.studio == studio)
                return studio;

            return -1;
        }

        // The page reads the studio from this text to tell its viewer where the lamp went.
        void notShown (httplib::Response& res)
        {
            refuse (res, 404, "this lamp now shows studio " + std::to_string (board.latest (Board::ownStudio).view.studio));
        }

        void page (const httplib::Request& req, httplib::Response& res)
        {
            if (studioFor (req) < 0)
                return notShown (res);

            res.set_content (pageHtml, "text/html; charset=utf-8");
        }

        void state (const httplib::Request& req, httplib::Response& res)
        {
            const int studio = studioFor (req);

            if (studio < 0)
                return notShown (res);

            res.set_content (toJson (board.latest (studio).view, LampNode::steadyMs()) + "\n", "application/json");
        }

        // For a monitor or a service check: the page answers, so its side is well; the lamp's UDP
        // thread is well while it makes rounds.
        void health (httplib::Response& res)
        {
            const auto nowMs = LampNode::steadyMs();
            const auto lastRound = board.lastRoundMs();
            const auto problem = healthProblem (true, lastRound, nowMs, roundsLateAfterMs);
            res.status = problem.empty() ? 200 : 503;
            res.set_content (std::string ("{\"ok\":") + (problem.empty() ? "true" : "false")
                                 + ",\"udpRoundAgoMs\":" + std::to_string (lastRound == 0 ? -1 : nowMs - lastRound)
                                 + (options.mqttHealth ? ",\"mqtt\":" + options.mqttHealth() : std::string()) + "}\n",
                             "application/json");
        }

        // Takes a viewer's place, within the whole limit and the limit for its address.
        bool admit (const std::string& address)
        {
            std::lock_guard<std::mutex> lock (viewersMutex);
            auto& fromAddress = viewersPerAddress[address];

            if (viewers >= options.maxViewers || fromAddress >= options.maxViewersPerAddress)
            {
                if (fromAddress == 0)
                    viewersPerAddress.erase (address);

                return false;
            }

            ++fromAddress;
            ++viewers;
            return true;
        }

        void leave (const std::string& address)
        {
            std::lock_guard<std::mutex> lock (viewersMutex);

            if (auto found = viewersPerAddress.find (address); found != viewersPerAddress.end() && --found->second <= 0)
                viewersPerAddress.erase (found);

            --viewers;
        }

        void events (const httplib::Request& req, httplib::Response& res)
        {
            const int studio = studioFor (req);

            if (studio < 0)
                return notShown (res);

            // HEAD learns what a stream would be without taking a viewer's place.
            if (req.method == "HEAD")
                return res.set_content ("", "text/event-stream");

            if (! admit (req.remote_addr))
            {
                res.set_header ("Retry-After", "5");
                return refuse (res, 503, "too many viewers on this lamp; try again later");
            }

            auto seen = std::make_shared<uint64_t> (0);
            const auto heartbeat = std::chrono::milliseconds (options.heartbeatMs);
            const int connection = currentConnection;
            const auto address = req.remote_addr;

            res.set_header ("X-Accel-Buffering", "no");
            res.set_chunked_content_provider (
                "text/event-stream",
                [this, studio, seen, heartbeat, connection] (size_t, httplib::DataSink& sink)
                {
                    Board::Entry entry;
                    std::string message;

                    if (*seen == 0)
                    {
                        entry = board.latest (studio);
                        message = "retry: 2000\n";
                    }
                    else
                    {
                        // In short waits, so a viewer that has gone (or a server that stops) frees
                        // its place at once, not at the next heartbeat.
                        const auto heartbeatAt = std::chrono::steady_clock::now() + heartbeat;
                        auto result = Board::Wait::timeout;

                        while (std::chrono::steady_clock::now() < heartbeatAt)
                        {
                            if (server.stopping || connectionGone (connection))
                                return false;

                            // /studio/N of a lamp that moved on: a frozen light of a studio it no longer
                            // hears must not stay on a screen; the page says where the lamp went.
                            if (const int shown = board.latest (Board::ownStudio).view.studio; studio != Board::ownStudio && ! options.allStudios && shown != studio)
                            {
                                const auto moved = "event: moved\ndata: {\"studio\":" + std::to_string (shown) + "}\n\n";
                                sink.write (moved.data(), moved.size());
                                sink.done();
                                return true;
                            }

                            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (heartbeatAt - std::chrono::steady_clock::now());
                            result = board.waitNewer (studio, *seen, std::min (left, std::chrono::milliseconds (1000)), entry);

                            if (result != Board::Wait::timeout)
                                break;
                        }

                        switch (result)
                        {
                            case Board::Wait::closed:
                                sink.done();
                                return true;

                            // An event the page's script sees: silence longer than a few of these
                            // means the lamp program or the network is gone.
                            case Board::Wait::timeout:
                            {
                                static const std::string beat = "event: heartbeat\ndata: {}\n\n";
                                return sink.write (beat.data(), beat.size());
                            }

                            case Board::Wait::changed:
                                break;
                        }
                    }

                    *seen = entry.version;
                    message += "event: state\ndata: " + toJson (entry.view, LampNode::steadyMs()) + "\n\n";
                    return sink.write (message.data(), message.size());
                },
                [this, address] (bool)
                {
                    leave (address);
                });
        }

        void configure()
        {
            const auto threads = (size_t) (options.maxViewers + options.spareThreads);
            server.new_task_queue = [threads]
            {
                return new httplib::ThreadPool (threads);
            };

            server.set_payload_max_length (0);
            server.maxConnectionsPerAddress = std::max (options.maxConnectionsPerAddress, options.maxViewersPerAddress + options.spareThreads);
            server.set_socket_options ([this] (socket_t sock)
                                       {
                                           httplib::default_socket_options (sock);
                                           listeningSocket = sock;
#ifdef IP_FREEBIND
                                           const int one = 1;

                                           if (options.freeBind)
                                               setsockopt (sock, IPPROTO_IP, IP_FREEBIND, &one, sizeof (one));
#endif
                                       });
            server.timeoutMs = options.timeoutSeconds * 1000;
            server.requestDeadlineMs = options.timeoutSeconds * 1000 + 2000;
            server.userTimeoutMs = options.userTimeoutMs;
            server.set_default_headers (securityHeaders);

            // The Keep-Alive header the library writes and what the connection loop does are one.
            server.keepAliveMs = options.keepAliveSeconds * 1000;
            server.keepAliveRequests = options.keepAliveRequests;
            server.set_keep_alive_timeout (options.keepAliveSeconds);
            server.set_keep_alive_max_count ((size_t) options.keepAliveRequests);

            const std::string why = "this lamp takes no request body\n";
            server.refusal = "HTTP/1.1 413 Payload Too Large\r\nContent-Type: " + std::string (textPlain)
                + "\r\nContent-Length: " + std::to_string (why.size()) + "\r\nConnection: close\r\n";

            for (const auto& [name, value] : securityHeaders)
                server.refusal += name + ": " + value + "\r\n";

            server.refusal += "\r\n" + why;

            server.set_pre_routing_handler ([] (const httplib::Request& req, httplib::Response& res)
                                            {
                                                if (req.method == "GET" || req.method == "HEAD")
                                                    return httplib::Server::HandlerResponse::Unhandled;

                                                res.set_header ("Allow", "GET, HEAD");
                                                refuse (res, 405, "this lamp page is read-only: it answers GET and HEAD only");
                                                return httplib::Server::HandlerResponse::Handled;
                                            });

            server.set_error_handler ([] (const httplib::Request&, httplib::Response& res)
                                      {
                                          if (res.status == 400)
                                          {
                                              malformedRequest = true;
                                              res.set_header ("Connection", "close");
                                          }

                                          if (! res.body.empty())
                                              return;

                                          const char* why = res.status == 404 ? "no such page on this lamp"
                                              : res.status == 413             ? "this lamp takes no request body"
                                              : res.status == 414             ? "request line too long"
                                                                              : "bad request";
                                          refuse (res, res.status, why);
                                      });

            server.Get ("/", [this] (const auto& req, auto& res)
                        {
                            page (req, res);
                        });
            server.Get (R"(/studio/([1-5])/?)", [this] (const auto& req, auto& res)
                        {
                            page (req, res);
                        });
            server.Get ("/state", [this] (const auto& req, auto& res)
                        {
                            state (req, res);
                        });
            server.Get (R"(/studio/([1-5])/state)", [this] (const auto& req, auto& res)
                        {
                            state (req, res);
                        });
            server.Get ("/health", [this] (const auto&, auto& res)
                        {
                            health (res);
                        });
            server.Get ("/events", [this] (const auto& req, auto& res)
                        {
                            events (req, res);
                        });
            server.Get (R"(/studio/([1-5])/events)", [this] (const auto& req, auto& res)
                        {
                            events (req, res);
                        });
        }
    };

    WebServer::WebServer (WebOptions options, Board& board)
        : impl (std::make_unique<Impl> (std::move (options), board))
    {
        impl->configure();
    }

    WebServer::~WebServer()
    {
        stop();
    }

    bool WebServer::open()
    {
        if (impl->boundPort != 0)
            return true;

        // A viewer that vanished must cost a failed write, not the whole process.
        std::signal (SIGPIPE, SIG_IGN);

        const int port = impl->options.port == 0 ? impl->server.bind_to_any_port (impl->options.address)
                                                 : (impl->server.bind_to_port (impl->options.address, impl->options.port) ? impl->options.port : -1);

        if (port <= 0)
        {
            impl->error = "cannot listen on " + impl->options.address + ":" + std::to_string (impl->options.port);
            return false;
        }

        // The library listens with a backlog of 5: a burst of connections from one host fills it,
        // and a tablet's connection then waits out SYN retries (1 s, 3 s…). Listening again
        // only changes the backlog.
        if (impl->listeningSocket >= 0)
            ::listen (impl->listeningSocket, impl->options.listenBacklog);

        impl->boundPort = port;
        return true;
    }

    std::string WebServer::lastError() const
    {
        return impl->error;
    }

    int WebServer::port() const
    {
        return impl->boundPort;
    }

    void WebServer::start()
    {
        if (impl->boundPort == 0 || impl->thread.joinable())
            return;

        impl->listenEnded = false;
        impl->thread = std::thread ([this]
                                    {
                                        impl->server.listen_after_bind();
                                        impl->listenEnded = true;
                                    });

        // The library's stop() does nothing until its loop runs: a stop right after start would
        // otherwise be missed and leave the loop (and stop's join) waiting for ever.
        const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds (5);

        while (! impl->server.is_running() && ! impl->listenEnded && std::chrono::steady_clock::now() < giveUpAt)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    void WebServer::stop()
    {
        if (! impl->thread.joinable())
            return;

        // Every wait of a connection looks at the flag; streams also wait on the board: wake them.
        impl->server.stopping = true;
        impl->board.close();
        impl->server.stop();
        impl->thread.join();
    }

    bool WebServer::listening() const
    {
        return impl->thread.joinable() && ! impl->listenEnded;
    }

    int WebServer::viewers() const
    {
        return impl->viewers;
    }

}   // namespace tolvolamp
