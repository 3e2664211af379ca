#include "WebServer.h"

#include "LampNode.h"
#include "Page.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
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
// A connection with limits the library has no setting for: what one request may send before
// its head is complete (bytes and time), so neither an endless header nor a trickle of one
// byte at a time can grow memory or hold a thread for long. Reads and writes wait at most
// the timeout; writes never raise SIGPIPE.
class GuardedStream : public httplib::Stream
{
public:
    GuardedStream (int fdToUse, int timeoutMs, size_t requestBudget, int requestDeadlineMs)
        : fd (fdToUse), timeout (timeoutMs), budget (requestBudget), deadlineMs (requestDeadlineMs)
    {
    }

    void nextRequest()
    {
        left = budget;
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (deadlineMs);
    }

    bool is_readable() const override
    {
        return start < end || waitFor (POLLIN, readWaitMs());
    }

    bool is_writable() const override
    {
        return waitFor (POLLOUT, timeout);
    }

    ssize_t read (char* ptr, size_t size) override
    {
        if (start == end)
        {
            if (left == 0 || ! waitFor (POLLIN, readWaitMs()))
                return -1;

            const auto n = ::recv (fd, buffer, std::min (sizeof (buffer), left), 0);

            if (n <= 0)
                return n;

            left -= (size_t) n;
            start = 0;
            end = (size_t) n;
        }

        const auto n = std::min (size, end - start);
        std::copy (buffer + start, buffer + start + n, ptr);
        start += n;
        return (ssize_t) n;
    }

    ssize_t write (const char* ptr, size_t size) override
    {
        if (! waitFor (POLLOUT, timeout))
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

    int readWaitMs() const
    {
        const auto untilDeadline = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        return (int) std::clamp<int64_t> (untilDeadline, 0, timeout);
    }

    bool waitFor (short events, int ms) const
    {
        pollfd p { fd, events, 0 };
        return ::poll (&p, 1, ms) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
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
    size_t left = 0;
    std::chrono::steady_clock::time_point deadline;
    char buffer[4096];
    size_t start = 0, end = 0;
};

// The library's server with its connection handling replaced by one on a GuardedStream.
class GuardedServer : public httplib::Server
{
public:
    int timeoutMs = 3000;
    int keepAliveMs = 2000;
    int keepAliveRequests = 20;
    size_t requestBudget = 16 * 1024;   // a request head of this page is a few hundred bytes
    int requestDeadlineMs = 5000;

private:
    bool process_and_close_socket (socket_t sock) override
    {
        const int one = 1;
        setsockopt (sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));

        // A send that found room but not enough still gives up after the timeout.
        timeval limit { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
        setsockopt (sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof (limit));

        GuardedStream stream (sock, timeoutMs, requestBudget, requestDeadlineMs);
        bool connectionClosed = false;

        for (int count = keepAliveRequests; count > 0 && ! connectionClosed && is_running(); --count)
        {
            // Between requests a connection may idle for keepAliveMs, not longer.
            if (count < keepAliveRequests)
            {
                pollfd p { sock, POLLIN, 0 };

                if (::poll (&p, 1, keepAliveMs) <= 0)
                    break;
            }

            stream.nextRequest();

            if (! process_request (stream, count == 1, connectionClosed, nullptr))
                break;
        }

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
    std::thread thread;
    std::atomic<int> viewers { 0 };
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

    void page (const httplib::Request& req, httplib::Response& res)
    {
        if (studioFor (req) < 0)
            return refuse (res, 404, "this lamp does not show that studio");

        res.set_content (pageHtml, "text/html; charset=utf-8");
    }

    void state (const httplib::Request& req, httplib::Response& res)
    {
        const int studio = studioFor (req);

        if (studio < 0)
            return refuse (res, 404, "this lamp does not show that studio");

        res.set_content (toJson (board.latest (studio).view, LampNode::steadyMs()) + "\n", "application/json");
    }

    void events (const httplib::Request& req, httplib::Response& res)
    {
        const int studio = studioFor (req);

        if (studio < 0)
            return refuse (res, 404, "this lamp does not show that studio");

        if (viewers.fetch_add (1) >= options.maxViewers)
        {
            --viewers;
            res.set_header ("Retry-After", "5");
            return refuse (res, 503, "too many viewers on this lamp; try again later");
        }

        auto seen = std::make_shared<uint64_t> (0);
        const auto heartbeat = std::chrono::milliseconds (options.heartbeatMs);

        res.set_header ("X-Accel-Buffering", "no");
        res.set_chunked_content_provider (
            "text/event-stream",
            [this, studio, seen, heartbeat] (size_t, httplib::DataSink& sink)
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
                    switch (board.waitNewer (studio, *seen, heartbeat, entry))
                    {
                        case Board::Wait::closed:
                            sink.done();
                            return true;

                        case Board::Wait::timeout:
                            return sink.write (": still here\n\n", 14);

                        case Board::Wait::changed:
                            break;
                    }
                }

                *seen = entry.version;
                message += "event: state\ndata: " + toJson (entry.view, LampNode::steadyMs()) + "\n\n";
                return sink.write (message.data(), message.size());
            },
            [this] (bool) { --viewers; });
    }

    void configure()
    {
        const auto threads = (size_t) (options.maxViewers + options.spareThreads);
        server.new_task_queue = [threads] { return new httplib::ThreadPool (threads); };

        server.set_payload_max_length (0);
        server.timeoutMs = options.timeoutSeconds * 1000;
        server.requestDeadlineMs = options.timeoutSeconds * 1000 + 2000;
        server.set_default_headers (securityHeaders);

        server.set_pre_routing_handler ([] (const httplib::Request& req, httplib::Response& res)
        {
            if (req.method == "GET")
                return httplib::Server::HandlerResponse::Unhandled;

            res.set_header ("Allow", "GET");
            refuse (res, 405, "this lamp page is read-only: it answers GET only");
            return httplib::Server::HandlerResponse::Handled;
        });

        server.set_error_handler ([] (const httplib::Request&, httplib::Response& res)
        {
            if (! res.body.empty())
                return;

            const char* why = res.status == 404 ? "no such page on this lamp"
                            : res.status == 413 ? "this lamp takes no request body"
                            : res.status == 414 ? "request line too long"
                            : "bad request";
            refuse (res, res.status, why);
        });

        server.Get ("/", [this] (const auto& req, auto& res) { page (req, res); });
        server.Get (R"(/studio/([1-5])/?)", [this] (const auto& req, auto& res) { page (req, res); });
        server.Get ("/state", [this] (const auto& req, auto& res) { state (req, res); });
        server.Get (R"(/studio/([1-5])/state)", [this] (const auto& req, auto& res) { state (req, res); });
        server.Get ("/events", [this] (const auto& req, auto& res) { events (req, res); });
        server.Get (R"(/studio/([1-5])/events)", [this] (const auto& req, auto& res) { events (req, res); });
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

    impl->thread = std::thread ([this] { impl->server.listen_after_bind(); });
}

void WebServer::stop()
{
    if (! impl->thread.joinable())
        return;

    // Streams wait on the board: wake them so the server's threads can finish.
    impl->board.close();
    impl->server.stop();
    impl->thread.join();
}

int WebServer::viewers() const
{
    return impl->viewers;
}

} // namespace tolvolamp
