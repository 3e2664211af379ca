#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace lampcore
{

    // The lamp's sockets, bound to its address: the configuration port, which also sends
    // (answers and announcements), and the state port of its studio, or all five. Both lamp
    // programs stand on the network through it (by way of LampStation, which reads them). The
    // owner calls open, followStudio, waitReadable and close one at a time (its round's lock);
    // configSocket and configPort may be read from any thread.
    class LampPorts
    {
    public:
        struct Listener
        {
            int fd = -1;
            int port = 0;
        };

        struct Setup
        {
            std::string address;
            int configPort = 4212;   // 0: any free port
            bool allStudios = false;
            std::vector<int> socketOptions;   // further SOL_SOCKET options switched on for every socket
            bool freeBind = false;            // bind the address before it is on this computer (IP_FREEBIND)
        };

        explicit LampPorts (Setup setup);
        ~LampPorts();

        LampPorts (const LampPorts&) = delete;
        LampPorts& operator= (const LampPorts&) = delete;

        // Binds the configuration port and the studio's state port (or all five); false, with
        // the reason in error, when any of them cannot be bound (then none stays open).
        bool open (int studio, std::string& error);
        void close();

        // After STUDIO:<n> the lamp stops hearing its old studio and listens on the new one.
        // False, with the reason in error, when the new port cannot be bound: then the old
        // studio's port stays open and nothing changed.
        bool followStudio (int studio, std::string& error);

        int configSocket() const { return configFd; }
        int configPort() const { return boundConfigPort; }

        // The configuration port first, then the state ports.
        std::vector<Listener> listeners() const;

        // Waits up to timeoutMs for datagrams; the listeners that have some waiting.
        std::vector<Listener> waitReadable (int timeoutMs) const;

    private:
        int openSocket (int port, bool broadcast, std::string& error) const;
        bool openStateListeners (int studio, std::string& error);
        void closeStateListeners();

        const Setup setup;
        std::atomic<int> configFd { -1 };
        std::atomic<int> boundConfigPort { 0 };
        std::vector<Listener> stateListeners;
    };

}   // namespace lampcore
