/*
 * Runs lamp nodes against real UDP sockets on loopback and checks the answers on the configuration
 * port, the lights that reach the board and the pages served from it. A light command gets no
 * answer, so a test sends it and then polls the board until the light shows. The last part
 * replaces the global operator new and delete for the whole binary. While a watcher object is
 * alive, each block freed through them, on whichever thread, is searched for a password, and the
 * test expects a count of zero.
 */
#include "LampTestSupport.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <memory>
#include <mutex>
#include <vector>

using namespace lamptest;
using lampcore::Light;

namespace
{
    bool lightIs (const tolvolamp::Board& board, int studio, Light light)
    {
        return board.latest (studio).view.light == light;
    }
}

TEST (LampNode, AnswersAsTheHardwareLampDoesAndPublishesTheLight)
{
    RunningLamp running;
    // The callback can run on the lamp's thread while the test body reads the vector, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<lampcore::LampState> saved;
    running.lamp.onSettingsChanged = [&] (const lampcore::LampState& s)
    {
        std::lock_guard<std::mutex> lock (mutex);
        saved.push_back (s);
    };
    ASSERT_TRUE (running.start()) << running.lamp.lastError() << running.web.lastError();

    Udp plugin;
    const int config = running.lamp.configPort();

    EXPECT_EQ (plugin.exchange ("PING", config), "TOLVO_IP:127.0.0.1");
    EXPECT_EQ (plugin.exchange ("BRIGHT?", config), "BRIGHT:OK100");
    EXPECT_EQ (plugin.exchange ("BRIGHT:40", config), "BRIGHT:OK40");
    EXPECT_EQ (plugin.exchange ("MODE:1", config), "MODE:OK1");
    EXPECT_EQ (plugin.exchange ("STUDIO?", config), "STUDIO:OK1");

    {
        std::lock_guard<std::mutex> lock (mutex);
        // Five requests were answered but only BRIGHT:40 and MODE:1 set something, so PING and the
        // two queries must not report a change. This is an ASSERT because the next lines index
        // both entries.
        ASSERT_EQ (saved.size(), 2u);
        EXPECT_EQ (saved[0].brightness, 40);
        EXPECT_EQ (saved[1].mode, 1);
    }

    plugin.send ("REC:1", 4300);
    EXPECT_TRUE (eventually ([&]
                             {
                                 return lightIs (running.board, 1, Light::recording);
                             }));
    EXPECT_TRUE (lightIs (running.board, tolvolamp::Board::ownStudio, Light::recording));
    // The brightness was set on the configuration port, yet it has to be part of what a state
    // datagram publishes.
    EXPECT_EQ (running.board.latest (1).view.brightness, 40);

    plugin.send ("PLAY:1", 4300);
    EXPECT_TRUE (eventually ([&]
                             {
                                 return lightIs (running.board, 1, Light::playing);
                             }));
    plugin.send ("REC:0", 4300);
    EXPECT_TRUE (eventually ([&]
                             {
                                 return lightIs (running.board, 1, Light::off);
                             }));

    // The state port never answers.
    plugin.send ("PING", 4300);
    // Silence can only be shown by waiting it out, so a passing run spends the full 200 ms here.
    EXPECT_EQ (plugin.receive (200), std::nullopt);
}

TEST (LampNode, StudioChangeMovesTheStatePortAndThePage)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());

    Udp plugin;
    EXPECT_EQ (plugin.exchange ("STUDIO:3", running.lamp.configPort()), "STUDIO:OK3");
    EXPECT_TRUE (eventually ([&]
                             {
                                 // State ports count up from 4300 for studio 1, so studio 3 is
                                 // 4300 + 2 = 4302.
                                 return running.lamp.statePort() == 4302;
                             }));

    // The old port is closed once the round that took the change ends.
    EXPECT_TRUE (eventually ([&]
                             {
                                 // Each try makes a new socket, which gets 4300 only once the lamp
                                 // has let go of it. It lives no longer than the try, so it does
                                 // not keep the port itself.
                                 Udp probe (4300);
                                 return probe.port() == 4300;
                             }));

    // The new port listens before the answer leaves: the first state sent after it is heard.
    plugin.send ("REC:1", 4302);
    EXPECT_TRUE (eventually ([&]
                             {
                                 return lightIs (running.board, 3, Light::recording);
                             }));
    EXPECT_EQ (running.board.latest (tolvolamp::Board::ownStudio).view.studio, 3);
    EXPECT_EQ (statusOf (running.request (get ("/studio/3"))), 200);
    // Without allStudios only the current studio has a page, so the old one must be gone as well
    // as the new one present.
    EXPECT_EQ (statusOf (running.request (get ("/studio/1"))), 404);
}

TEST (LampNode, AllStudiosShowsEachStudioOnItsOwnPage)
{
    auto options = lampOptions();
    options.allStudios = true;
    auto web = webOptions();
    // The lamp and the web server take separate options, so the flag has to be set in both.
    web.allStudios = true;
    RunningLamp running (options, web);
    ASSERT_TRUE (running.start());

    Udp plugin;
    plugin.send ("REC:1", 4301);
    plugin.send ("PLAY:1", 4304);
    EXPECT_TRUE (eventually ([&]
                             {
                                 // Both lights are polled in one condition, so the test does not
                                 // depend on which datagram is handled first.
                                 return lightIs (running.board, 2, Light::recording) && lightIs (running.board, 5, Light::playing);
                             }));

    const auto two = running.request (get ("/studio/2/state"));
    const auto five = running.request (get ("/studio/5/state"));
    EXPECT_NE (two.find (R"("studio":2,"light":"rec")"), std::string::npos) << two;
    EXPECT_NE (five.find (R"("studio":5,"light":"play")"), std::string::npos) << five;
    EXPECT_NE (running.request (get ("/studio/3/state")).find (R"("light":"unknown")"), std::string::npos);   // never heard
}

TEST (LampNode, AnnouncesItselfWithItsStudio)
{
    // Opened before the lamp, because its port number goes into the options and it must already be
    // listening when the first announcement leaves.
    Udp listener;
    auto options = lampOptions();
    options.studio = 4;
    options.announceIntervalMs = 50;
    options.announcePort = listener.port();
    RunningLamp running (options);
    ASSERT_TRUE (running.start());

    const auto first = listener.receive (2000);
    const auto second = listener.receive (2000);
    EXPECT_EQ (first, "TOLVO_IP:127.0.0.1 STUDIO:4");
    // Equality alone would also hold if nothing had arrived twice; the check of the first text
    // rules that out.
    EXPECT_EQ (second, first);
}

TEST (LampNode, RefusesWhatItCannotBe)
{
    struct Case
    {
        const char* what;
        tolvolamp::NodeOptions options;
    };

    // Each case copies this and spoils one field, so a refusal can be put down to that field. The
    // base stays untouched and is shown to open at the end of the test.
    auto base = lampOptions();
    std::vector<Case> cases;
    cases.push_back ({ "a name, not an address", base });
    cases.back().options.address = "localhost";
    cases.push_back ({ "announce target not an address", base });
    cases.back().options.announceTarget = "255.255.255.256";
    cases.push_back ({ "config port on a state port", base });
    cases.back().options.configPort = 4302;
    cases.push_back ({ "an address this machine does not have", base });
    // Well formed, unlike "localhost", so this one passes as an address and is refused because the
    // machine does not hold it.
    cases.back().options.address = "10.99.99.99";

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        tolvolamp::Board board;
        tolvolamp::LampNode lamp (c.options, board);
        EXPECT_FALSE (lamp.open());
        EXPECT_FALSE (lamp.lastError().empty());
    }

    // Two lamps cannot stand on the same port of the same address.
    tolvolamp::Board board;
    // Both get the same options and stay alive together: the second is refused only while the
    // first holds its ports.
    tolvolamp::LampNode first (base, board), second (base, board);
    ASSERT_TRUE (first.open());
    EXPECT_FALSE (second.open());
}

TEST (LampNode, AForgedDatagramBetweenTwoLampsStartsNoConversation)
{
    // Lamp A at 127.0.0.1, lamp B at 127.0.0.2, both on loopback. One datagram to A that
    // claims to come from B's configuration port: whatever it says, at most one answer
    // crosses, and then both are quiet.
    struct Lamp
    {
        explicit Lamp (const char* address)
        {
            auto options = lampOptions();
            options.address = address;
            node = std::make_unique<tolvolamp::LampNode> (options, board);
            node->onHeard = [this] (const lampcore::Heard& h)
            {
                // Counted before the reply is, so a test that sees the new heard count may still
                // read an old reply count. The pause and the stop further down settle that.
                ++heard;
                replies += h.reply.empty() ? 0 : 1;
            };
        }

        sockaddr_in config() const
        {
            auto a = loopback (node->configPort());
            // The helper fills in port and family for the usual loopback address; the lamp's own
            // address then replaces it, since B stands at 127.0.0.2.
            inet_pton (AF_INET, node->lamp().address.c_str(), &a.sin_addr);
            return a;
        }

        // Declared before the node, which is built on a reference to it, so the board is also
        // destroyed after the node.
        tolvolamp::Board board;
        std::unique_ptr<tolvolamp::LampNode> node;
        std::atomic<int> heard { 0 }, replies { 0 };
    };

    struct Case
    {
        const char* text;
        int answersFromA;   // A's answer goes to B, which answers nothing
    };

    // The first seven texts have the form of answers or announcements and must be met with
    // silence. The last five are requests, and even a broken join such as a bare "CFG:" earns one
    // answer.
    const std::vector<Case> cases {
        { "CFG:ERR", 0 },
        { "CFG:OK", 0 },
        { "TOLVO_IP:127.0.0.2", 0 },
        { "TOLVO_IP:127.0.0.2 STUDIO:1", 0 },
        { "BRIGHT:OK40", 0 },
        { "MODE:OK1", 0 },
        { "STUDIO:OK2", 0 },
        { "CFG:", 1 },
        { "CFG:1\nSSID:\nPASS:x", 1 },
        { "PING", 1 },
        { "BRIGHT?", 1 },
        { "BRIGHT:40", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (lampcore::describe (c.text));
        // New lamps for each case start the counters at zero. They can be open at the same time
        // because their addresses differ.
        Lamp a ("127.0.0.1"), b ("127.0.0.2");
        ASSERT_TRUE (a.node->open()) << a.node->lastError();
        ASSERT_TRUE (b.node->open()) << b.node->lastError();
        a.node->start();
        b.node->start();

        ASSERT_TRUE (forge (c.text, b.config(), a.config())) << "raw sockets need the private namespace";
        ASSERT_TRUE (eventually ([&]
                                 {
                                     // For PING, A hears one datagram and its answer makes B hear
                                     // one. For CFG:ERR B's expected count is 0, which holds from
                                     // the start, so only the pause below can show that nothing
                                     // follows.
                                     return a.heard == 1 && b.heard == c.answersFromA;
                                 }));

        // Long enough for thousands of round trips on loopback, had the lamps kept talking.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        // Both are stopped before the counts are read, so no late datagram can change them between
        // the checks.
        a.node->stop();
        b.node->stop();
        EXPECT_EQ (a.heard, 1);
        EXPECT_EQ (a.replies, c.answersFromA);
        EXPECT_EQ (b.heard, c.answersFromA);
        EXPECT_EQ (b.replies, 0);
    }
}

TEST (LampNode, AFloodOfRequestsFromOneSenderIsAnsweredOnlyUpToItsShare)
{
    RunningLamp running;
    ASSERT_TRUE (running.start());
    Udp sender;
    const int config = running.lamp.configPort();

    for (int i = 0; i < 1000; ++i)
        sender.send ("PING", config);

    int answered = 0;

    // The flood is over when 300 ms pass without an answer, which ends the loop.
    while (sender.receive (300))
        ++answered;

    // The burst, and what the rate gives back while the flood is being read.
    EXPECT_GE (answered, lampcore::ReplyLimiter::perSenderDefault.burst);
    EXPECT_LT (answered, 200);

    // A second sender is not held up (how the share comes back is stepped by hand in LampLogic).
    Udp other;
    // This socket has a port of its own on the same machine, so the share must not be one that all
    // local senders draw from.
    EXPECT_EQ (other.exchange ("PING", config), "TOLVO_IP:127.0.0.1");
}

//==============================================================================
// Every block this binary frees is searched for the password being watched, before the
// allocator reuses (and partly overwrites) it: a scan of memory afterwards can miss a copy
// that was let go without being wiped, this cannot.
namespace
{
    std::atomic<const std::string*> watchedSecret { nullptr };
    std::atomic<int> freedWithSecret { 0 };

    // Runs inside operator delete, so it must not allocate or free through new and delete, or it
    // would call itself. It searches the usable size, which may be larger than what was requested.
    // Only a complete copy counts: one overwritten even in part is not found. The watched text
    // must not be empty, since an empty one matches every block.
    void searchFreed (void* block) noexcept
    {
        const auto* secret = watchedSecret.load();

        if (block == nullptr || secret == nullptr)
            return;

        const auto* bytes = static_cast<const char*> (block);
        const auto size = malloc_usable_size (block);

        if (std::search (bytes, bytes + size, secret->begin(), secret->end()) != bytes + size)
            ++freedWithSecret;
    }

    struct WatchFreedBlocks
    {
        // The count is reset before the pointer is set, so nothing found by this watcher is lost.
        // Pointer and count are shared by the whole binary, so only one watcher may be alive at a
        // time.
        explicit WatchFreedBlocks (const std::string& secretToWatch) : secret (secretToWatch)
        {
            freedWithSecret = 0;
            watchedSecret = &secret;
        }

        // The body of a destructor runs before the members are destroyed, so watching has ended by
        // the time the watcher's own copy of the password is freed.
        ~WatchFreedBlocks() { watchedSecret = nullptr; }

        const std::string secret;
    };
}

// Uses malloc so that the usable size can be asked for and free can release the block. A request
// for 0 bytes becomes 1, because malloc may return null for 0 and operator new may not. The
// default array forms end up here too.
void* operator new (std::size_t size)
{
    if (auto* block = std::malloc (size == 0 ? 1 : size))
        return block;

    throw std::bad_alloc();
}

void operator delete (void* block) noexcept
{
    searchFreed (block);
    std::free (block);
}

// Compilers may call this form when they know the size, so it has to search as well.
void operator delete (void* block, std::size_t) noexcept
{
    searchFreed (block);
    std::free (block);
}

TEST (LampNode, NoCopyOfThePasswordIsLetGoUnwiped)
{
    // An inline copy would never pass through operator delete, and a leak of it would go unseen.
    const std::string password = "pw-watch-3d9f1c7a44e0b2";   // longer than a string keeps inline

    struct Case
    {
        const char* what;
        std::string datagram;
        bool toStatePort;
    };

    // The last field only steers the socket half of the test; the shared logic is run on both
    // channels for every case.
    const std::vector<Case> cases {
        { "a join", "CFG:1\nSSID:Booth\nPASS:" + password, false },
        { "a join without a network name", "CFG:1\nSSID:\nPASS:" + password, false },
        { "a join with stray lines", "CFG:1\nSSID:Booth\nPASS:" + password + "\nPASS:x", false },
        { "a join in the wrong line ends", "CFG:1\r\nSSID:Booth\r\nPASS:" + password, false },
        { "a join to the state port", "CFG:1\nSSID:Booth\nPASS:" + password, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // The shared logic, as both programs call it: answered, described, failed.
        {
            // The datagrams in the case list hold the password too, but they outlive every
            // watcher, so freeing them is not counted.
            WatchFreedBlocks watch (password);
            lampcore::LampState lamp, failing;
            failing.failJoin = true;
            lampcore::answerFor (c.datagram, lamp, lampcore::Channel::config);
            lampcore::answerFor (c.datagram, failing, lampcore::Channel::config);
            lampcore::answerFor (c.datagram, lamp, lampcore::Channel::state);
            lampcore::describe (c.datagram);
            lampcore::describe (c.datagram, false);

            // The parsed join hands its caller a copy of the password. It is wiped here before the
            // end of the if frees it, otherwise the test would count its own copy.
            if (auto join = lampcore::parseJoin (c.datagram))
                lampcore::wipe (join->password);

            EXPECT_EQ (freedWithSecret, 0);
        }

        // The running lamp, from the socket on.
        RunningLamp running;
        std::atomic<int> heard { 0 };
        running.lamp.onHeard = [&heard] (const lampcore::Heard&)
        {
            ++heard;
        };
        ASSERT_TRUE (running.start());
        Udp plugin;

        {
            WatchFreedBlocks watch (password);
            plugin.send (c.datagram, c.toStatePort ? 4300 : running.lamp.configPort());
            ASSERT_TRUE (eventually ([&]
                                     {
                                         return heard == 1;
                                     }));
            // The first datagram is counted inside the callback, while the lamp may still hold its
            // buffers. Once a second one has been heard, the round with the password is over and
            // what it let go has been searched.
            plugin.send ("PING", running.lamp.configPort());
            ASSERT_TRUE (eventually ([&]
                                     {
                                         return heard == 2;
                                     }));
            EXPECT_EQ (freedWithSecret, 0);
        }
    }
}
