#pragma once

#include "Board.h"
#include "LampConsole.h"
#include "LampModel.h"
#include "LampStation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The lamp's side of the wire: its configuration port, its studio's state port (or all
// five) and its announcements, on one thread of its own (lamp-core's LampStation) that
// never waits for a viewer.
namespace tolvolamp
{

    // Where the lamp stands, as any lamp; with all studios it shows every studio's light, each
    // on its own page. It announces itself every 2 s unless told otherwise.
    struct NodeOptions : lampcore::LampSetup
    {
        NodeOptions() { announceIntervalMs = 2000; }
    };

    class LampNode
    {
    public:
        LampNode (NodeOptions, Board&);
        ~LampNode();   // stops the thread, closes the sockets

        LampNode (const LampNode&) = delete;
        LampNode& operator= (const LampNode&) = delete;

        bool open();   // binds; false with lastError() on failure
        std::string lastError() const;

        void start();   // the lamp's thread: datagrams, the 100 ms tick, announcements
        void stop();

        // What the thread does each round, for tests that drive it: waits up to timeoutMs for
        // datagrams, handles the waiting ones, then publishes the views as of nowMs.
        int pump (int timeoutMs);
        void tick (int64_t nowMs);
        void announceNow();

        int configPort() const;
        int statePort() const;   // 4299 + studio; 0 with all studios
        lampcore::LampState lamp() const;

        // Called on the lamp's thread; set them before start().
        std::function<void (const lampcore::Heard&)> onHeard;
        std::function<void (const lampcore::LampState&)> onSettingsChanged;

        static int64_t steadyMs();

    private:
        struct Impl;
        std::unique_ptr<Impl> impl;
    };

}   // namespace tolvolamp
