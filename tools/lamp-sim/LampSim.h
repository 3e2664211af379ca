#pragma once

#include "LampLogic.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A stand-in for the Wi-Fi lamp: answers on its configuration port, listens on its studio's
// state port and can announce itself, over UDP on a local address.
namespace lampsim
{

struct Options
{
    std::string address = "127.0.0.1";   // IPv4 address it binds to (must exist locally)
    int configPort = 4212;               // 0 picks a free port, see configPort()
    int studio = 1;                      // 1..5
    bool listenAllStudios = false;       // also listen on all five state ports 4300..4304
    int announceIntervalMs = 0;          // 0 = never
    std::string announceTarget = "127.0.0.1";
    int announcePort = 4211;
    bool failJoin = false;               // answer CFG with "CFG:ERR"
    double lossRate = 0.0;               // 0..1, share of datagrams dropped, in and out
    unsigned seed = 1;                   // for the loss RNG, reproducible
    int brightness = 100;
    int mode = 0;
    bool setupMode = false;              // start as a lamp waiting for its network
};

struct Received
{
    int64_t atMs = 0;           // arrival, steady clock in ms
    int localPort = 0;
    std::string from;           // "a.b.c.d:port"
    std::string text;
    std::string reply;          // what the lamp answered, empty when nothing
    bool replyLost = false;     // the answer was dropped by the simulated loss
    bool replyHeld = false;     // not sent: this sender has had its share of replies
};

struct Counters
{
    int received = 0;           // datagrams taken off the sockets, lost ones included
    int lostIn = 0;
    int lostOut = 0;
    int sent = 0;
};

// True for 127.0.0.0/8, or for any address inside the private namespace scripts/isolated makes.
bool addressAllowed (const std::string& address);

class Simulator
{
public:
    explicit Simulator (Options);
    ~Simulator();               // stops the thread, closes the sockets

    Simulator (const Simulator&) = delete;
    Simulator& operator= (const Simulator&) = delete;

    bool open();                // binds the sockets; false with lastError() on failure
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
    Light light() const;
    int statePort() const;      // 4299 + studio
    int configPort() const;     // the bound one, once open

    // Called on the pumping thread for each datagram kept; set it before startThread().
    std::function<void (const Received&)> onReceive;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace lampsim
