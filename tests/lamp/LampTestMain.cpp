// The software lamp's tests bind its real ports and send datagrams: like the plug-in's tests
// they run only inside a private network namespace with nothing but loopback, with HOME
// pointing at a throw-away folder (scripts/isolated).
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
    // The one isolation check of this binary.
    bool isolated (std::string& why)
    {
        ifaddrs* list = nullptr;

        if (getifaddrs (&list) != 0)
        {
            why = "getifaddrs failed";
            return false;
        }

        bool ok = true;

        for (auto* a = list; a != nullptr && ok; a = a->ifa_next)
        {
            if ((a->ifa_flags & IFF_LOOPBACK) == 0)
            {
                why = std::string ("network interface '") + a->ifa_name + "' is not loopback";
                ok = false;
            }
        }

        freeifaddrs (list);

        const char* home = std::getenv ("HOME");

        if (ok && (home == nullptr || *home == 0))
        {
            why = "HOME is not set";
            ok = false;
        }

        if (const auto* pw = getpwuid (getuid()); ok && pw != nullptr && std::strcmp (pw->pw_dir, home) == 0)
        {
            why = std::string ("HOME is the real home folder ") + home;
            ok = false;
        }

        return ok;
    }
}

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // Listing the tests runs none of them, so it needs no isolation (ctest asks for it).
    if (! GTEST_FLAG_GET (list_tests))
    {
        std::string why;

        if (! isolated (why))
        {
            std::fprintf (stderr, "refusing to run: %s; run the tests through scripts/isolated\n", why.c_str());
            return 2;
        }
    }

    return RUN_ALL_TESTS();
}
