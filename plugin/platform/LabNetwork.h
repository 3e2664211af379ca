#pragma once

// platform/: what differs per operating system, behind one header each (LabNetwork,
// GuardHelper, LibraryPin; the credential store's header is in credentials/). The sources
// sit in linux/ and mac/, and CMake compiles the folder of the platform being built, so no
// logic holds an #if per platform; none/ holds the store left out of fuzzing builds.

/** Whether this process runs inside the developers' isolated network (a private network
    namespace with loopback alone, a home and a D-Bus session of its own): the tests, the
    demo and the hosts they start. Only there may a lamp stand at a loopback address; in a
    studio, any local program could otherwise claim to be the lamp, and be handed the Wi-Fi
    password. Read once per process. */
namespace LabNetwork
{
    bool loopbackLamps() noexcept;
}
