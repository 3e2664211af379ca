#include "platform/LibraryPin.h"

#include <dlfcn.h>

#include <atomic>

// dlopen of our own image with RTLD_NODELETE tags it never to be unloaded, whatever the host's
// dlclose does; RTLD_NOLOAD only finds the image already loaded (the bundle's binary, or the
// executable of the standalone program), by the path dladdr reports for it. The handle is
// kept for good on purpose.
bool LibraryPin::pinForProcess() noexcept
{
    static std::atomic<bool> pinned { false };

    if (pinned.load())
        return true;

    Dl_info info {};

    if (::dladdr (reinterpret_cast<const void*> (&LibraryPin::pinForProcess), &info) == 0 || info.dli_fname == nullptr)
        return false;

    if (::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr)
        return false;

    pinned.store (true);
    return true;
}
