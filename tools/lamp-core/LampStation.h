#pragma once

#include "LampLogic.h"
#include "LampPorts.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

// A lamp on the network: its sockets, the rounds that read them and hand each datagram to
// the program, the answers (rationed per sender), the announcements and the thread that
// runs it all. What the lamp makes of a datagram is the program's: the software lamp shows
// it on a page, the simulator records it for the tests.
namespace lampcore
{

    // One datagram taken off one of the lamp's sockets.
    struct Datagram
    {
        int fd = -1;   // the socket it came in on; an answer leaves from it
        int localPort = 0;
        sockaddr_in from {};
        std::string text;        // wiped once handled: it may carry the Wi-Fi password
        int64_t arrivalNs = 0;   // steady clock; the kernel's receive time with arrivalOrder

        int64_t arrivalMs() const { return arrivalNs / 1000000; }
    };

    // Where a lamp stands and what it starts as: what both lamp programs are told (on their
    // command line, or by a test), and what their options are made of.
    struct LampSetup
    {
        std::string address = "127.0.0.1";          // the one IPv4 address every socket binds to
        int configPort = 4212;                      // 0 picks a free port, see configPort()
        int studio = 1;                             // 1..5
        bool allStudios = false;                    // listen on all five state ports 4300..4304
        bool studioNetwork = false;                 // addresses outside loopback: the user asked for the studio's network
        bool freeBind = false;                      // bind the address even before the network brings it up
        int announceIntervalMs = 0;                 // 0 = never
        std::string announceTarget = "127.0.0.1";   // a broadcast address on a studio network
        int announcePort = 4211;
        int brightness = 100;
        int mode = 0;
        ReplyLimiter::Budget repliesPerSender = ReplyLimiter::perSenderDefault;
        ReplyLimiter::Budget repliesPerAddress = ReplyLimiter::perAddressDefault;
        ReplyLimiter::Budget repliesOverall = ReplyLimiter::overallDefault;
    };

    // The lamp as the setup starts it: its address, studio, brightness and mode, each as the
    // datagrams that set them would leave it.
    LampState initialState (const LampSetup& setup);

    class LampStation
    {
    public:
        // How the program reads its sockets.
        struct Reading
        {
            std::vector<int> socketOptions;   // further SOL_SOCKET options for every socket
            int readsPerSocket = 0;           // datagrams read from one socket in a round; 0 = all waiting
            bool arrivalOrder = false;        // a round is handled in the kernel's order of arrival, across sockets
            int roundMs = 100;                // the thread waits at most this long for datagrams
        };

        // The program's side, called on the station's thread (or by whoever calls pump).
        class Owner
        {
        public:
            virtual ~Owner() = default;

            // One datagram, in a round: the program answers it through reply() and may move
            // the lamp with follow().
            virtual void handle (Datagram& datagram) = 0;

            // After a round that read something, and every roundMs at least.
            virtual void roundDone() {}

            // When an announcement is due (announce() sends it).
            virtual void announceDue() = 0;
        };

        LampStation (LampSetup, Reading, Owner&);
        ~LampStation();

        LampStation (const LampStation&) = delete;
        LampStation& operator= (const LampStation&) = delete;

        // Checks the setup (the addresses as addressRefusal and placeRefusal see them, and the
        // ports; the studio is the caller's) and binds the configuration port and the studio's
        // state port, or all five; false with the reason.
        bool open (int studio, std::string& error);
        void close();
        bool isOpen() const { return ports.configSocket() >= 0; }

        // One round: waits up to timeoutMs for datagrams, reads what is waiting and hands it to
        // the owner one datagram at a time. Returns how many were read.
        int pump (int timeoutMs);

        // The thread: rounds, roundDone and the announcements at their interval. The owner
        // stops it before anything handle() touches goes.
        void start();
        void stop();

        // From handle() only. After a studio move (lamp.studio no longer studioBefore) the lamp
        // listens on the new studio's port, bound before the old one closes. When it cannot be
        // bound the lamp stays in studioBefore, hearing its port as before, and the text says
        // why: no answer must then claim the move.
        std::string follow (LampState& lamp, int studioBefore);

        // From handle() only: whether this sender may have an answer now (the ration), and
        // counts it when it may.
        bool mayReply (const Datagram& to);

        // Sends back to where the datagram came from, or to the announce target; false with
        // the reason in error when the system refused.
        bool reply (const Datagram& to, const std::string& text, std::string& error);
        bool announce (const std::string& text, std::string& error);

        int configPort() const { return ports.configPort(); }
        const LampSetup& setup() const { return place; }

    private:
        void read (const LampPorts::Listener& listener, int64_t realToSteadyNs, std::vector<Datagram>& round);
        void run();

        const LampSetup place;
        const Reading reading;
        Owner& owner;

        std::mutex roundMutex;   // one round at a time: a round may move the state socket
        LampPorts ports;
        ReplyLimiter limiter;   // used inside a round only

        std::thread thread;
        std::atomic<bool> running { false };
    };

}   // namespace lampcore
