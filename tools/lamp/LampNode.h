#pragma once

#include "Board.h"
#include "LampModel.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The lamp's side of the wire: its configuration port, its studio's state port (or all
// five) and its announcements, on one thread of its own that never waits for a viewer.
namespace tolvolamp
{

struct NodeOptions
{
    std::string address = "127.0.0.1";       // the one IPv4 address every socket binds to
    int configPort = 4212;                    // 0 picks a free port, see configPort()
    bool allStudios = false;                  // show every studio's light, each on its own page
    int announceIntervalMs = 2000;            // 0 = never
    std::string announceTarget = "127.0.0.1"; // a broadcast address on a studio network
    int announcePort = 4211;
    int studio = 1;
    int brightness = 100;
    int mode = 0;
    lampsim::ReplyLimiter::Budget repliesPerSender = lampsim::ReplyLimiter::perSenderDefault;
    lampsim::ReplyLimiter::Budget repliesPerAddress = lampsim::ReplyLimiter::perAddressDefault;
};

// One datagram as the console shows it. The text is already made safe to print: a
// password never reaches this far.
struct Heard
{
    int localPort = 0;
    std::string from;
    std::string shown;                 // the message, escaped, a password left out
    std::optional<Light> light;        // when it was a lamp state
    bool ignored = false;              // a state for a studio this lamp does not show
    std::string reply;
    bool replyHeld = false;            // not sent: this sender has had its share of replies
    std::string note;                  // what the lamp refused to do, and why (empty: nothing)
};

class LampNode
{
public:
    LampNode (NodeOptions, Board&);
    ~LampNode();                       // stops the thread, closes the sockets

    LampNode (const LampNode&) = delete;
    LampNode& operator= (const LampNode&) = delete;

    bool open();                       // binds; false with lastError() on failure
    std::string lastError() const;

    void start();                      // the lamp's thread: datagrams, the 100 ms tick, announcements
    void stop();

    // What the thread does each round, for tests that drive it: waits up to timeoutMs for
    // datagrams, handles the waiting ones, then publishes the views as of nowMs.
    int pump (int timeoutMs);
    void tick (int64_t nowMs);
    void announceNow();

    int configPort() const;
    int statePort() const;             // 4299 + studio; 0 with all studios
    lampsim::LampState lamp() const;

    // Called on the lamp's thread; set them before start().
    std::function<void (const Heard&)> onHeard;
    std::function<void (const lampsim::LampState&)> onSettingsChanged;

    static int64_t steadyMs();
    static int64_t wallClockUs();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace tolvolamp
