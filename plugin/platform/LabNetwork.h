#pragma once

/** Whether this process runs inside the developers' isolated network (a private network
    namespace with loopback alone, a home and a D-Bus session of its own): the tests, the
    demo and the hosts they start. Only there may a lamp stand at a loopback address; in a
    studio, any local program could otherwise claim to be the lamp, and be handed the Wi-Fi
    password. Read once per process. One file per platform. */
namespace LabNetwork
{
    bool loopbackLamps() noexcept;
}
