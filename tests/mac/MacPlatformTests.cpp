// The two macOS files that need no stand-in: they use POSIX calls that Linux has too.
#include "platform/LabNetwork.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

// A Mac has no private network namespaces: a loopback address is never a lamp's there.
TEST (MacLabNetwork, LoopbackIsNeverALamp)
{
    EXPECT_FALSE (LabNetwork::loopbackLamps());
}

namespace
{
    bool loaded (const char* path)
    {
        void* handle = ::dlopen (path, RTLD_NOW | RTLD_NOLOAD);

        if (handle == nullptr)
            return false;

        ::dlclose (handle);
        return true;
    }
}

// The pin finds its own image by dladdr and keeps it loaded through the host's dlclose.
// Unpinned, the same module goes on dlclose: without that, "still loaded" would prove nothing.
TEST (MacLibraryPin, KeepsItsModuleThroughTheHostsUnload)
{
    const char* path = TOLVO_MAC_PIN_MODULE;

    void* host = ::dlopen (path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (host, nullptr) << ::dlerror();
    ASSERT_NE (::dlsym (host, "tolvoPinThisModule"), nullptr);
    ::dlclose (host);
    ASSERT_FALSE (loaded (path)) << "an unpinned module must unload, or this test cannot tell";

    host = ::dlopen (path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (host, nullptr) << ::dlerror();
    auto* pin = reinterpret_cast<bool (*)()> (::dlsym (host, "tolvoPinThisModule"));
    ASSERT_NE (pin, nullptr);
    EXPECT_TRUE (pin());
    EXPECT_TRUE (pin()) << "pinning twice must still say pinned";
    ::dlclose (host);

    EXPECT_TRUE (loaded (path)) << "the host's dlclose unloaded a pinned module";
}
