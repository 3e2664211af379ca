#include "WebServer.h"

#include "LampNode.h"
#include "Page.h"

#include <httplib.h>

#include <atomic>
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

struct WebServer::Impl
{
    Impl (WebOptions optionsToUse, Board& boardToUse)
        : options (std::move (optionsToUse)), board (boardToUse)
    {
    }

    const WebOptions options;
    Board& board;
    httplib::Server server;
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
        server.set_read_timeout (options.timeoutSeconds, 0);
        server.set_write_timeout (options.timeoutSeconds, 0);
        server.set_keep_alive_timeout (2);
        server.set_keep_alive_max_count (20);
        server.set_tcp_nodelay (true);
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
