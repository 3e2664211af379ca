#include "platform/LibraryPin.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>

// dlopen of our own shared object with RTLD_NODELETE marks it never to be unmapped, whatever
// the host's dlclose does; RTLD_NOLOAD only finds the copy already loaded, under the name it
// was loaded by (its link map's). The handle is kept for good on purpose. Code linked into
// the executable itself (the standalone program, the tests) is never unloaded anyway.
bool LibraryPin::pinForProcess() noexcept
{
    static std::atomic<bool> pinned { false };

    if (pinned.load())
        return true;

    Dl_info info {};
    link_map* map = nullptr;

    if (::dladdr1 (reinterpret_cast<const void*> (&LibraryPin::pinForProcess), &info, reinterpret_cast<void**> (&map), RTLD_DL_LINKMAP) == 0
        || map == nullptr)
        return false;

    const bool inExecutable = map->l_name == nullptr || map->l_name[0] == '\0';

    if (! inExecutable && ::dlopen (map->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr)
        return false;

    pinned.store (true);
    return true;
}
