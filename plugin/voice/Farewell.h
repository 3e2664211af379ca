#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** The last OFF of a process, repeated after its voice is gone. When the last instance is
    removed (a project closed mid-take, the host quitting, the plug-in deleted) the OFF leaves
    once, at once; a lost datagram would then leave the lamp red, with nobody to repeat it.
    So a detached thread sends it again a few times over the next half second: the message
    thread is not held, and the host may exit meanwhile (the thread dies with it).

    The thread runs the plug-in's own code, which a host may unload as soon as the last
    instance is gone: before it starts, the plug-in's binary is pinned in memory for the
    rest of the process (LibraryPin.h), and the thread touches nothing of the framework's
    nor any object that a static destructor may end; only its own copy of the addresses,
    a socket of its own and one static atomic. */
namespace Farewell
{
    struct Address
    {
        std::string ip;   // dotted IPv4
        int port = 0;
    };

    /** Starts the repeats of `text` to these addresses; nothing when there are none, or when
        the binary cannot be pinned (a thread in code that may be unloaded would crash the
        host: better the one OFF already sent). */
    void repeat (const std::vector<Address>& to, const std::string& text);

    /** A new voice speaks for the process now: pending repeats stop before their next send. */
    void cancelPending() noexcept;
}
