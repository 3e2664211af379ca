#pragma once

#include "LampStation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A stand-in for the Wi-Fi lamp for the tests: answers on its configuration port, listens
// on its studio's state port and can announce itself, over UDP on a local address, as any
// lamp does (tools/lamp-core); records what it heard and can lose datagrams on purpose.
namespace lampsim
{

    // Where it stands as any lamp (the address must exist locally, and lie outside 127.0.0.0/8
    // only inside scripts/isolated; with all studios the other studios' ports only record what
    // comes), and what only the simulator does.
    struct Options : lampcore::LampSetup
    {
        bool failJoin = false;    // answer CFG with "CFG:ERR"
        double lossRate = 0.0;    // 0..1, share of datagrams dropped, in and out
        unsigned seed = 1;        // for the loss RNG, reproducible
        bool setupMode = false;   // start as a lamp waiting for its network
    };

    struct Received
    {
        int64_t atMs = 0;   // arrival, steady clock in ms
        int localPort = 0;
        std::string from;   // "a.b.c.d:port"
        std::string text;
        std::string reply;        // what the lamp answered, empty when nothing
        bool replyLost = false;   // the answer was dropped by the simulated loss
        bool replyHeld = false;   // not sent: this sender has had its share of replies
        std::string note;         // what the lamp refused to do, and why (a studio move to a port in use)
    };

    struct Counters
    {
        int received = 0;   // datagrams taken off the sockets, lost ones included
        int lostIn = 0;
        int lostOut = 0;
        int sent = 0;
    };

    class Simulator
    {
    public:
        explicit Simulator (Options);
        ~Simulator();   // stops the thread, closes the sockets

        Simulator (const Simulator&) = delete;
        Simulator& operator= (const Simulator&) = delete;

        bool open();   // binds the sockets; false with lastError() on failure
        std::string lastError() const;

        // Waits up to timeoutMs for the first datagram, then handles every one already pending,
        // in arrival order; answers go out at once. Returns how many were taken off the sockets.
        int pump (int timeoutMs);
        void announceNow();

        // Pumps and announces at the interval on a thread of its own.
        void startThread();
        void stopThread();

        std::vector<Received> received() const;
        std::vector<std::string> statesOnPort (int port) const;   // REC:/PLAY: texts received on that port
        void clearReceived();
        Counters counters() const;

        int studio() const;
        int brightness() const;
        int mode() const;
        bool setupMode() const;
        std::string ssid() const;
        lampcore::Light light() const;
        int statePort() const;    // 4299 + studio
        int configPort() const;   // the bound one, once open

        // Drops the next datagram with exactly this text that comes in on the studio's state
        // port, counted as lost in; a later call replaces one not yet used. A test loses one
        // chosen message (the last OFF, say) where a random share could not pick it.
        void loseNext (const std::string& text);

        // Called on the pumping thread for each datagram kept; set it before startThread().
        std::function<void (const Received&)> onReceive;

        // Called on the pumping thread for the datagram loseNext() dropped (no reply, not in
        // received()); set it before startThread().
        std::function<void (const Received&)> onLostOnPurpose;

    private:
        struct Impl;
        std::unique_ptr<Impl> impl;
    };

}   // namespace lampsim
