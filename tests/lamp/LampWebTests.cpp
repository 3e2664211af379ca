#include "LampTestSupport.h"
#include "Service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

using namespace lamptest;

// gcc says it builds with AddressSanitizer by a macro, clang only through __has_feature.
#if defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define TOLVO_CLANG_ADDRESS_SANITIZER 1
 #endif
#endif
#ifndef TOLVO_CLANG_ADDRESS_SANITIZER
 #define TOLVO_CLANG_ADDRESS_SANITIZER 0
#endif

namespace
{
    // Resident memory of this process in KiB.
    long residentKiB()
    {
        long pages = 0, resident = 0;
        FILE* f = std::fopen ("/proc/self/statm", "r");

        if (f == nullptr)
            return -1;

        const int read = std::fscanf (f, "%ld %ld", &pages, &resident);
        std::fclose (f);
        return read == 2 ? resident * (sysconf (_SC_PAGESIZE) / 1024) : -1;
    }

    std::string bodyOf (const std::string& response)
    {
        const auto at = response.find ("\r\n\r\n");
        return at == std::string::npos ? std::string() : response.substr (at + 4);
    }
}

TEST (LampWeb, OnlyGetAndHeadOfThePageTheStreamAndTheState)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());

    struct Case
    {
        std::string request;
        int status;
        std::string contentType;
    };

    const std::vector<Case> cases {
        { get ("/"), 200, "text/html; charset=utf-8" },
        { get ("/studio/1"), 200, "text/html; charset=utf-8" },
        { get ("/studio/1/"), 200, "text/html; charset=utf-8" },
        { get ("/state"), 200, "application/json" },
        { get ("/studio/1/state"), 200, "application/json" },
        { get ("/studio/2"), 404, "text/plain; charset=utf-8" },
        { get ("/studio/2/events"), 404, "text/plain; charset=utf-8" },
        { get ("/studio/0"), 404, "text/plain; charset=utf-8" },
        { get ("/studio/6/state"), 404, "text/plain; charset=utf-8" },
        { get ("/studio/11"), 404, "text/plain; charset=utf-8" },
        { get ("/index.html"), 404, "text/plain; charset=utf-8" },
        { get ("/../etc/passwd"), 404, "text/plain; charset=utf-8" },
        { "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd", 413, "text/plain; charset=utf-8" },
        { "PUT /state HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405, "text/plain; charset=utf-8" },
        { "DELETE /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "text/plain; charset=utf-8" },
        { "PATCH / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "text/plain; charset=utf-8" },
        { "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "text/plain; charset=utf-8" },
        // A body is never read, so no request may bring one, whatever its size claims.
        { "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\nConnection: close\r\n\r\nhello", 413, "text/plain; charset=utf-8" },
        { "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n", 413, "text/plain; charset=utf-8" },
        { "GET / HTTP/1.1\r\nHost: x\r\ncontent-length:  1\r\nConnection: close\r\n\r\nx", 413, "text/plain; charset=utf-8" },
        { "GET /state HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 200, "application/json" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request.substr (0, c.request.find ('\r')));
        const auto response = running.request (c.request);
        EXPECT_EQ (statusOf (response), c.status) << response;

        if (! c.contentType.empty())
            EXPECT_NE (response.find ("Content-Type: " + c.contentType + "\r\n"), std::string::npos) << response;

        EXPECT_NE (response.find ("Content-Security-Policy: default-src 'none';"), std::string::npos);
        EXPECT_NE (response.find ("X-Content-Type-Options: nosniff"), std::string::npos);

        if (c.status == 405)
            EXPECT_NE (response.find ("Allow: GET, HEAD\r\n"), std::string::npos);

        if (c.status >= 400 && c.request.rfind ("HEAD ", 0) != 0)
            EXPECT_FALSE (bodyOf (response).empty()) << "a refusal says why";
    }
}

TEST (LampWeb, ThePageIsSelfContained)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());
    const auto page = bodyOf (running.request (get ("/")));

    ASSERT_NE (page.find ("new EventSource"), std::string::npos);

    // Nothing loaded from anywhere else: no outside scripts, fonts, styles or images.
    for (const char* outside : { "http://", "https://", "//cdn", "<link", "src=", "@import", "url(" })
        EXPECT_EQ (page.find (outside), std::string::npos) << outside;
}

TEST (LampWeb, TheStreamPushesEachChangeAndTheLatestStateFirst)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());

    Udp plugin;
    plugin.send ("PLAY:1", 4300);
    ASSERT_TRUE (eventually ([&]
                             {
                                 return running.board.latest (1).view.light == lampcore::Light::playing;
                             }));

    Tcp viewer (running.web.port());
    viewer.write (get ("/events"));
    auto got = viewer.read (3000, R"("light":"play")");
    EXPECT_NE (got.find ("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE (got.find ("retry: 2000\n"), std::string::npos);
    EXPECT_NE (got.find ("event: state\ndata: {\"studio\":1,\"light\":\"play\""), std::string::npos) << got;

    plugin.send ("REC:1", 4300);
    got = viewer.read (3000, R"("light":"rec")");
    EXPECT_NE (got.find (R"("light":"rec")"), std::string::npos) << got;

    plugin.send ("REC:0", 4300);
    got = viewer.read (3000, R"("light":"off")");
    EXPECT_NE (got.find (R"("light":"off")"), std::string::npos) << got;
    EXPECT_EQ (running.web.viewers(), 1);
}

// A screen that follows /studio/1 of a lamp moved to studio 3 must not keep studio 1's last
// light for ever: its stream ends with where the lamp went, and asking again says the same.
TEST (LampWeb, AStreamOfAStudioNoLongerShownEndsSayingWhere)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());

    Udp plugin;
    plugin.send ("REC:1", 4300);
    Tcp viewer (running.web.port());
    viewer.write (get ("/studio/1/events"));
    auto got = viewer.read (3000, R"("light":"rec")");
    ASSERT_NE (got.find (R"("studio":1,"light":"rec")"), std::string::npos) << got;

    EXPECT_EQ (plugin.exchange ("STUDIO:3", running.lamp.configPort()), "STUDIO:OK3");
    got = viewer.read (3000, "event: moved");
    got += viewer.read (1000);
    EXPECT_NE (got.find ("event: moved\ndata: {\"studio\":3}\n\n"), std::string::npos) << got;
    EXPECT_TRUE (viewer.closedByPeer() || got.find ("0\r\n\r\n") != std::string::npos) << "the stream went on";

    for (const char* path : { "/studio/1", "/studio/1/state", "/studio/1/events" })
    {
        SCOPED_TRACE (path);
        const auto answer = running.request (get (path));
        EXPECT_EQ (statusOf (answer), 404);
        EXPECT_NE (bodyOf (answer).find ("this lamp now shows studio 3"), std::string::npos) << answer;
    }
}

// /health speaks for the lamp's UDP thread too; a listener the library gave up on is seen, so
// the program can end instead of passing for a running lamp.
TEST (LampWeb, HealthCoversTheUdpThreadAndAnEndedListenerIsSeen)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());

    auto answer = running.request (get ("/health"));
    EXPECT_EQ (statusOf (answer), 200) << answer;
    EXPECT_NE (bodyOf (answer).find (R"("ok":true)"), std::string::npos) << answer;

    // The UDP thread stops making rounds: its last one stays where it was.
    running.lamp.stop();
    running.lamp.tick (tolvolamp::LampNode::steadyMs() - tolvolamp::roundsLateAfterMs);
    answer = running.request (get ("/health"));
    EXPECT_EQ (statusOf (answer), 503) << answer;
    EXPECT_NE (bodyOf (answer).find (R"("ok":false)"), std::string::npos) << answer;

    // The listening socket fails under the library's accept loop, which then leaves it.
    EXPECT_TRUE (running.web.listening());
    int listeningFd = -1;

    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
    {
        const int fd = std::stoi (entry.path().filename());
        sockaddr_in local {};
        socklen_t length = sizeof (local);
        int accepting = 0;
        socklen_t flagLength = sizeof (accepting);

        if (getsockname (fd, (sockaddr*) &local, &length) == 0 && local.sin_family == AF_INET && ntohs (local.sin_port) == running.web.port()
            && getsockopt (fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &flagLength) == 0 && accepting != 0)
            listeningFd = fd;
    }

    ASSERT_GE (listeningFd, 0);
    ::shutdown (listeningFd, SHUT_RDWR);
    EXPECT_TRUE (eventually ([&]
                             {
                                 return ! running.web.listening();
                             }));
}

TEST (LampWeb, ViewersBeyondTheLimitAreTurnedAwayUntilOneLeaves)
{
    auto web = webOptions();
    web.maxViewers = 2;
    web.heartbeatMs = 100;   // a viewer that left is noticed at the next write
    RunningLamp running (lampOptions(), web);
    ASSERT_TRUE (running.start());

    auto first = std::make_unique<Tcp> (running.web.port());
    Tcp second (running.web.port());

    for (auto* viewer : { first.get(), &second })
    {
        viewer->write (get ("/events"));
        EXPECT_NE (viewer->read (3000, "event: state").find ("event: state"), std::string::npos);
    }

    const auto turnedAway = running.request (get ("/events"));
    EXPECT_EQ (statusOf (turnedAway), 503) << turnedAway;
    EXPECT_NE (turnedAway.find ("Retry-After: 5"), std::string::npos);

    // The page and the state are still served to anyone.
    EXPECT_EQ (statusOf (running.request (get ("/state"))), 200);

    first->vanish();
    EXPECT_TRUE (eventually ([&]
                             {
                                 return running.web.viewers() == 1;
                             }));

    Tcp third (running.web.port());
    third.write (get ("/events"));
    EXPECT_NE (third.read (3000, "event: state").find ("200 OK"), std::string::npos);
}

// Garbage, oversized and half-open requests and 200 viewers that connect and vanish: the
// lamp keeps answering its configuration port throughout and memory stays where it was.
TEST (LampWeb, BadInputLeavesTheLampAnsweringAndMemoryFlat)
{
    auto web = webOptions();
    web.heartbeatMs = 200;
    // The probes below come far faster than any plug-in's, to time the lamp closely: no
    // share of replies may hold one back here.
    auto lamp = lampOptions();
    lamp.repliesPerSender = lamp.repliesPerAddress = lamp.repliesOverall = { 1'000'000, 1'000'000 };
    RunningLamp running (lamp, web);
    ASSERT_TRUE (running.start());
    const int port = running.web.port();

    std::atomic<bool> loading { true };
    std::atomic<int> pings { 0 }, unanswered { 0 };
    std::atomic<int64_t> slowestPingUs { 0 };

    // The plug-in's side, all the while: every probe must be answered.
    std::thread plugin ([&]
                        {
                            Udp udp;
                            int n = 0;

                            while (loading)
                            {
                                const auto sent = Clock::now();
                                const auto reply = udp.exchange ("PING", running.lamp.configPort(), 1000);
                                const auto us = std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - sent).count();
                                ++pings;

                                if (reply != std::optional<std::string> ("TOLVO_IP:127.0.0.1"))
                                    ++unanswered;

                                slowestPingUs = std::max<int64_t> (slowestPingUs, us);
                                udp.send ((++n % 2) != 0 ? "REC:1" : "PLAY:1", 4300);
                                std::this_thread::sleep_for (std::chrono::milliseconds (5));
                            }
                        });

    // A tablet at another address, all the while: it asks for the state five times a second,
    // each on a connection of its own, and must be served every time.
    std::atomic<int> tabletAsks { 0 }, tabletUnserved { 0 };
    std::atomic<int64_t> slowestTabletUs { 0 };
    std::thread tablet ([&]
                        {
                            while (loading)
                            {
                                const auto sent = Clock::now();
                                Tcp tcp (port, "127.0.0.77");
                                tcp.write (get ("/state"));
                                const auto answer = tcp.read (5000, "}\n");
                                slowestTabletUs = std::max<int64_t> (slowestTabletUs, std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - sent).count());
                                ++tabletAsks;

                                if (statusOf (answer) != 200)
                                    ++tabletUnserved;

                                std::this_thread::sleep_for (std::chrono::milliseconds (200));
                            }
                        });

    auto round = [&]
    {
        // Garbage and oversized requests, each answered with a 4xx or cut off.
        const std::vector<std::string> bad {
            "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 tls hello\r\n\r\n",
            "GARBAGE\r\n\r\n",
            "GET\r\n\r\n",
            "GET / HTTP/9.9\r\n\r\n",
            std::string (2000, '\0') + "\r\n\r\n",
            "GET /" + std::string (100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string (100000, 'b') + "\r\n\r\n",
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n" + std::string (10000, 'c'),
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n" + std::string (10000, 'd'),
            // Header lines, each short, without end: kept, they would grow memory by their size.
            "GET / HTTP/1.1\r\nHost: x\r\n" + []
                {
                    std::string h;
                    while (h.size() < 8 * 1024 * 1024)
                        h += "X-A: " + std::string (2000, 'h') + "\r\n";
                    return h;
                }(),
        };

        for (const auto& bytes : bad)
        {
            Tcp tcp (port);
            tcp.write (bytes);
            const auto response = tcp.read (3000);
            const int status = statusOf (response);
            EXPECT_TRUE (response.empty() || (status >= 400 && status < 500)) << response.substr (0, 200);

            // Nothing after a request that could not be parsed can be trusted to start the next:
            // the lamp says so and hangs up rather than wait for more.
            if (status == 400)
            {
                EXPECT_NE (response.find ("Connection: close\r\n"), std::string::npos) << response.substr (0, 300);
                EXPECT_TRUE (tcp.closedByPeer()) << "still open after " << response.substr (0, 30);
            }
        }

        // Half-open requests: a few bytes, then silence until the lamp gives up on them.
        std::vector<std::unique_ptr<Tcp>> halfOpen;

        for (int i = 0; i < 20; ++i)
        {
            halfOpen.push_back (std::make_unique<Tcp> (port));
            halfOpen.back()->write ("GET /events HTTP/1.1\r\nHost: x\r\n");
        }

        // A trickle: one header byte at a time, each inside the read timeout, is still cut off
        // once the request has taken longer than a request may.
        {
            Tcp slow (port);
            slow.write ("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
            const auto started = Clock::now();
            bool cut = false;

            while (! cut && Clock::now() - started < std::chrono::seconds (10))
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (300));
                cut = ! slow.write ("s") || ! slow.read (1).empty();
            }

            EXPECT_TRUE (cut) << "a trickling request held its connection for 10 s";
        }

        // 200 viewers: each takes the stream's first event, then half of them leave politely
        // and half vanish with a reset.
        for (int i = 0; i < 200; ++i)
        {
            Tcp viewer (port);
            viewer.write (get (i % 3 == 0 ? "/studio/1/events" : "/events"));
            viewer.read (2000, "event: state");

            if (i % 2 == 0)
                viewer.vanish();
        }

        EXPECT_TRUE (eventually ([&]
                                 {
                                     return running.web.viewers() == 0;
                                 },
                                 10000))
            << running.web.viewers() << " viewers left";
        halfOpen.clear();
    };

    round();   // the first round grows the thread pool's stacks and the allocator's arenas
    const long before = residentKiB();

    for (int i = 0; i < 3; ++i)
        round();

    const long after = residentKiB();
    loading = false;
    plugin.join();
    tablet.join();

    std::printf ("[ figures  ] resident memory %ld KiB after the first round, %ld KiB after three more (%+ld KiB); "
                 "%d probes during the load, %d unanswered, slowest answer %.1f ms\n",
                 before, after, after - before, pings.load(), unanswered.load(), slowestPingUs / 1000.0);

    std::printf ("[ figures  ] a tablet at another address asked for the state %d times meanwhile: %d not served, slowest %.1f ms\n",
                 tabletAsks.load(), tabletUnserved.load(), slowestTabletUs / 1000.0);

    EXPECT_GT (pings, 50);
    EXPECT_EQ (unanswered, 0);
    EXPECT_GT (tabletAsks, 10);
    EXPECT_EQ (tabletUnserved, 0);
    EXPECT_LT (slowestTabletUs, 1'000'000) << "the tablet waited behind the bad input";
    ASSERT_GT (before, 0);
#if defined(__SANITIZE_ADDRESS__) || TOLVO_CLANG_ADDRESS_SANITIZER
    // AddressSanitizer keeps freed memory in quarantine and grows its shadow: resident memory
    // says nothing there (the leak check at exit still does).
    std::printf ("[ figures  ] memory growth not judged under AddressSanitizer\n");
#else
    EXPECT_LT (after - before, 2048) << "memory grew by " << (after - before) << " KiB";
#endif

    // And the page is still there for a well-behaved viewer.
    EXPECT_EQ (statusOf (running.request (get ("/"))), 200);
}

namespace
{
    size_t count (const std::string& text, const std::string& what)
    {
        size_t n = 0;

        for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
            ++n;

        return n;
    }

    std::string keptAlive (const std::string& method, const std::string& path, const std::string& more = {})
    {
        return method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + more + "\r\n";
    }
}

TEST (LampWeb, ARangeGetsTheWholeBody)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());
    const auto whole = bodyOf (running.request (get ("/")));
    ASSERT_GT (whole.size(), 1000u);

    std::string manyRanges = "bytes=0-0";

    while (manyRanges.size() < 8 * 1024)
        manyRanges += ",-";

    for (const auto& range : { std::string ("bytes=0-9"), std::string ("bytes=-,-,-"), std::string ("bytes=0-0,1-1,2-2,3-3"), manyRanges })
    {
        // With bare line feeds the head is refused whole: neither reader's idea of where the
        // Range line ends can make the answer grow.
        for (const char* eol : { "\r\n", "\n" })
        {
            SCOPED_TRACE (range.substr (0, 40) + (eol[0] == '\n' ? " (bare LF)" : ""));
            const std::string end = eol;
            const auto response = running.request ("GET / HTTP/1.1" + end + "Host: x" + end + "Range: " + range + end + "Connection: close" + end + end);
            EXPECT_EQ (statusOf (response), end == "\r\n" ? 200 : 400) << response.substr (0, 300);
            EXPECT_LE (response.size(), whole.size() + 1024) << "the answer grew";

            if (end == "\r\n")
                EXPECT_EQ (bodyOf (response), whole);

            EXPECT_EQ (response.find ("multipart"), std::string::npos);
        }
    }
}

TEST (LampWeb, ARequestWithABodyIsRefusedAndItsConnectionClosed)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());

    // Were the body read as the next request, this connection would answer twice.
    const std::string hidden = keptAlive ("GET", "/studio/9");

    struct Case
    {
        std::string request;
        int status;
    };

    const std::vector<Case> cases {
        { keptAlive ("GET", "/state", "Content-Length: " + std::to_string (hidden.size()) + "\r\n"), 413 },
        { keptAlive ("GET", "/state", "Transfer-Encoding: chunked\r\n"), 413 },
        // A bare line feed: the library and the lamp's own reading of the head could disagree
        // on where it ends, so such a head is never taken at all.
        { "GET /state HTTP/1.1\nHost: x\nContent-Length: " + std::to_string (hidden.size()) + "\n\n", 413 },
        { "GET /state HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n", 413 },
        { "GET /state HTTP/1.1\nHost: x\r\nContent-Length: " + std::to_string (hidden.size()) + "\r\n\r\n", 413 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        Tcp tcp (running.web.port());
        tcp.write (c.request + hidden + keptAlive ("GET", "/state"));
        const auto got = tcp.read (3000);   // until the lamp closes
        EXPECT_EQ (statusOf (got), c.status) << got;
        EXPECT_EQ (count (got, "HTTP/1.1 "), 1u) << got;
        EXPECT_NE (got.find ("Connection: close"), std::string::npos);
    }
}

TEST (LampWeb, HeadIsAGetWithoutTheBody)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());

    for (const char* path : { "/", "/state", "/studio/2", "/events" })
    {
        SCOPED_TRACE (path);
        const auto asHead = running.request ("HEAD " + std::string (path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ (running.web.viewers(), 0) << "a HEAD of the stream takes no viewer's place";
        const auto asGet = running.request (get (path), 500);

        EXPECT_EQ (statusOf (asHead), statusOf (asGet)) << asHead;
        EXPECT_EQ (bodyOf (asHead), "");
        const auto type = asGet.substr (asGet.find ("Content-Type:"), asGet.find ("\r\n", asGet.find ("Content-Type:")) - asGet.find ("Content-Type:"));
        EXPECT_NE (asHead.find (type), std::string::npos) << type;
    }
}

TEST (LampWeb, KeepAliveAsAdvertisedAndPipelinedRequestsInOrder)
{
    auto web = webOptions();
    web.keepAliveSeconds = 1;
    web.keepAliveRequests = 4;
    RunningLamp running (lampOptions(), web);
    ASSERT_TRUE (running.start());

    Tcp tcp (running.web.port());

    // Three requests in one write: three answers, in order.
    tcp.write (keptAlive ("GET", "/state") + keptAlive ("GET", "/nothing") + keptAlive ("HEAD", "/"));
    auto got = tcp.read (3000, "Content-Type: text/html");
    const auto first = got.find ("HTTP/1.1 200"), second = got.find ("HTTP/1.1 404"), third = got.find ("HTTP/1.1 200", first + 1);
    ASSERT_NE (third, std::string::npos) << got;
    EXPECT_LT (first, second);
    EXPECT_LT (second, third);
    EXPECT_NE (got.find ("Keep-Alive: timeout=1, max=4"), std::string::npos) << got;

    // Idle for less than it said, then the fourth and last request: answered, then closed.
    std::this_thread::sleep_for (std::chrono::milliseconds (600));
    tcp.write (keptAlive ("GET", "/state"));
    got = tcp.read (3000);
    EXPECT_EQ (statusOf (got), 200) << got;
    EXPECT_NE (got.find ("Connection: close"), std::string::npos) << got;
}

TEST (LampWeb, OneAddressCannotTakeEveryViewersPlace)
{
    auto web = webOptions();
    web.maxViewersPerAddress = 2;
    RunningLamp running (lampOptions(), web);
    ASSERT_TRUE (running.start());

    std::vector<std::unique_ptr<Tcp>> viewers;

    auto open = [&] (const char* from)
    {
        viewers.push_back (std::make_unique<Tcp> (running.web.port(), from));
        viewers.back()->write (get ("/events"));
        return statusOf (viewers.back()->read (3000, "\r\n\r\n"));
    };

    EXPECT_EQ (open ("127.0.0.1"), 200);
    EXPECT_EQ (open ("127.0.0.1"), 200);
    EXPECT_EQ (open ("127.0.0.1"), 503);
    EXPECT_EQ (open ("127.0.0.2"), 200);   // another screen
    EXPECT_EQ (running.web.viewers(), 3);

    // One leaves: its address has a place again.
    viewers[0].reset();
    EXPECT_TRUE (eventually ([&]
                             {
                                 return running.web.viewers() == 2;
                             }));
    EXPECT_EQ (open ("127.0.0.1"), 200);
}

// One address opening hundreds of connections one after another and sending a byte of a request
// on each (each would hold a server thread until its read times out) must not keep a screen at
// another address waiting, neither in the accept queue nor behind them for a thread.
TEST (LampWeb, ATabletIsServedAtOnceWhileOneAddressHoldsHundredsOfIdleConnections)
{
    auto web = webOptions();
    web.timeoutSeconds = tolvolamp::WebOptions {}.timeoutSeconds;   // as long as a studio's lamp holds a silent connection
    RunningLamp running (lampOptions(), web);
    ASSERT_TRUE (running.start());

    constexpr int idleCount = 300;
    std::vector<std::unique_ptr<Tcp>> idle;
    const auto openedAt = Clock::now();

    for (int i = 0; i < idleCount; ++i)
    {
        idle.push_back (std::make_unique<Tcp> (running.web.port(), "127.0.0.66"));
        ASSERT_TRUE (idle.back()->connected) << i;
        idle.back()->write ("G");
    }

    const auto connectMs = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - openedAt).count();
    const auto began = Clock::now();
    Tcp tablet (running.web.port(), "127.0.0.77");
    tablet.write (get ("/state"));
    const auto got = tablet.read (5000, "}\n");
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - began).count();

    std::printf ("[ figures  ] %d idle connections from one address opened in %lld ms; a tablet beside them served in %lld ms\n",
                 idleCount, (long long) connectMs, (long long) tookMs);
    EXPECT_EQ (statusOf (got), 200) << got;
    EXPECT_LT (tookMs, 500) << "the tablet waited behind the idle connections";
    EXPECT_LT (connectMs, 3000) << "the accept queue was full: every connection (a tablet's too) waited for SYN retries";
}

TEST (LampWeb, AViewerThatVanishedWithoutAWordFreesItsPlace)
{
    // A tablet whose Wi-Fi is gone sends no reset: its address simply stops answering.
    // Here that is an address of its own on loopback, taken away under the open stream.
    const char* tablet = "192.168.4.66";
    ASSERT_EQ (std::system ("ip addr add 192.168.4.66/32 dev lo"), 0) << "needs the private namespace";

    auto web = webOptions();
    web.maxViewers = 1;
    web.heartbeatMs = 200;
    web.userTimeoutMs = 1000;
    RunningLamp running (lampOptions(), web);
    ASSERT_TRUE (running.start());

    {
        Tcp viewer (running.web.port(), tablet);
        viewer.write (get ("/events"));
        ASSERT_NE (viewer.read (3000, "event: state").find ("event: state"), std::string::npos);
        ASSERT_EQ (std::system ("ip addr del 192.168.4.66/32 dev lo"), 0);

        EXPECT_EQ (running.web.viewers(), 1);
        EXPECT_TRUE (eventually ([&]
                                 {
                                     return running.web.viewers() == 0;
                                 },
                                 10000));
    }

    Tcp next (running.web.port());
    next.write (get ("/events"));
    EXPECT_EQ (statusOf (next.read (3000, "\r\n\r\n")), 200);
}

TEST (LampWeb, StopsAtOnceWhateverTheClientsDo)
{
    auto web = webOptions();
    web.timeoutSeconds = 30;   // nothing here may wait for a client's timeout
    web.heartbeatMs = 30000;
    RunningLamp running (lampOptions(), web);
    ASSERT_TRUE (running.start());

    Tcp viewer (running.web.port()), idle (running.web.port()), trickle (running.web.port()), kept (running.web.port());
    viewer.write (get ("/events"));
    ASSERT_NE (viewer.read (3000, "event: state").find ("event: state"), std::string::npos);
    trickle.write ("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    kept.write (keptAlive ("GET", "/state"));
    ASSERT_EQ (statusOf (kept.read (3000, "}")), 200);
    ASSERT_TRUE (eventually ([&]
                             {
                                 return running.web.viewers() == 1;
                             }));

    std::atomic<bool> stopped { false };
    std::thread stopping ([&]
                          {
                              running.web.stop();
                              stopped = true;
                          });
    const bool inTime = eventually ([&]
                                    {
                                        return stopped.load();
                                    },
                                    2000);
    stopping.join();
    EXPECT_TRUE (inTime) << "stop() took longer than 2 s";
}

TEST (LampWeb, ThePageLooksRightOnOldTablets)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());
    const auto page = bodyOf (running.request (get ("/")));
    ASSERT_NE (page.find ("<style>"), std::string::npos);

    // `inset` (Safari 14.1, Chrome 87) would leave older ones red only behind the word.
    EXPECT_EQ (page.find ("inset:"), std::string::npos);

    // Each min() size comes after a plain one, which older browsers (Safari 11, Chrome 79) keep.
    for (auto at = page.find ("font-size: min("); at != std::string::npos; at = page.find ("font-size: min(", at + 1))
    {
        const auto ruleStart = page.rfind ('{', at);
        const auto plain = page.find ("font-size: ", ruleStart);
        SCOPED_TRACE (page.substr (ruleStart, at - ruleStart + 30));
        ASSERT_LT (plain, at);
        EXPECT_NE (page.substr (plain, 16), "font-size: min(");
    }

    // The cursor stays off the light, pulse mode honours reduced motion, and the page
    // knows the lamp is there from its heartbeats.
    EXPECT_NE (page.find ("cursor: none"), std::string::npos);
    EXPECT_NE (page.find ("prefers-reduced-motion: reduce"), std::string::npos);
    EXPECT_NE (page.find ("addEventListener(\"heartbeat\""), std::string::npos);
}

TEST (LampWeb, AQuietStreamCarriesHeartbeatEventsThePageSees)
{
    auto web = webOptions();
    web.heartbeatMs = 100;
    RunningLamp running (lampOptions(), web);
    ASSERT_TRUE (running.start());

    Tcp viewer (running.web.port());
    viewer.write (get ("/events"));
    const auto got = viewer.read (1000);   // about ten heartbeats' time, and no change of state
    EXPECT_GE (count (got, "event: heartbeat\ndata: {}\n\n"), 2u) << got;
    EXPECT_EQ (count (got, "event: state"), 1u) << got;
}
