// The test entry point. The plug-in under test probes 192.168.4.1 and sends to whatever
// lamp address it holds, and it writes a per-user settings file and a credential-store
// item: so the suite runs only inside the private namespace scripts/isolated makes
// (tools/isolation/IsolationGuard.h says what that means).
#include "AppSettings.h"
#include "IsolationGuard.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
    // Listing the tests runs none of them, so it needs no isolation (ctest asks for it).
    bool onlyListing()
    {
        return GTEST_FLAG_GET (list_tests);
    }
}

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    if (! onlyListing())
        isolation::require ("tolvo_tests");
    // Each test process gets a settings folder of its own inside the throw-away HOME.
    if (! onlyListing())
    {
        std::string home = std::string (std::getenv ("HOME")) + "/run-XXXXXX";

        if (mkdtemp (home.data()) == nullptr || setenv ("HOME", home.c_str(), 1) != 0)
        {
            std::fprintf (stderr, "cannot make a private HOME below %s\n", std::getenv ("HOME"));
            return 2;
        }
    }

    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();

    // Tests use the settings object without a processor; let go of it while the framework lives.
    closeAppSettings();
    return result;
}
