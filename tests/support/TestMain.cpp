// The test entry point. The plug-in under test probes 192.168.4.1 and sends to whatever
// lamp address it holds, and it writes a per-user settings file and a credential-store
// item: so the suite runs only inside the private namespace scripts/isolated makes
// (plugin/isolation/IsolationGuard.h says what that means).
#include "config/AppSettings.h"
#if ! defined(__APPLE__)
 #include "IsolationGuard.h"
#endif

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#if defined(__APPLE__)
 #include <arpa/inet.h>
 #include <netinet/in.h>
 #include <sys/socket.h>
 #include <pwd.h>
 #include <cerrno>
 #include <cstring>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
#if defined(__APPLE__)
    bool homeIsThrowAway (std::string& why)
    {
        const char* home = std::getenv ("HOME");

        if (home == nullptr || *home == 0)
        {
            why = "HOME is not set";
            return false;
        }

        if (const auto* pw = getpwuid (getuid()); pw != nullptr && std::strcmp (pw->pw_dir, home) == 0)
        {
            why = std::string ("HOME is the real home folder ") + home;
            return false;
        }

        return true;
    }

    // macOS has no network namespaces: scripts/isolated-macos runs the tests in a sandbox that
    // refuses every destination but loopback. Connecting a UDP socket sends nothing, so it
    // is a safe probe of that refusal. Only the sandbox's own answer counts (EPERM): a Mac
    // that merely has no route there (ENETUNREACH, say on the lamp's setup Wi-Fi) is not
    // sandboxed, and would send to the lamp's network.
    bool outsideIsRefused (std::string& why)
    {
        const int fd = socket (AF_INET, SOCK_DGRAM, 0);

        if (fd < 0)
        {
            why = std::string ("no UDP socket to probe the sandbox with: ") + std::strerror (errno);
            return false;
        }

        sockaddr_in outside {};
        outside.sin_family = AF_INET;
        outside.sin_port = htons (9);
        inet_pton (AF_INET, "192.0.2.1", &outside.sin_addr);
        const bool connected = connect (fd, reinterpret_cast<sockaddr*> (&outside), sizeof (outside)) == 0;
        const int error = errno;
        close (fd);

        if (! connected && error == EPERM)
            return true;

        why = connected ? std::string ("192.0.2.1 is reachable (no sandbox)")
                        : std::string ("the probe of 192.0.2.1 failed with ") + std::strerror (error) + ", not the sandbox's refusal";
        return false;
    }

    // The framework finds the home folder with NSHomeDirectory(), which ignores HOME:
    // scripts/isolated-macos also sets CFFIXED_USER_HOME, and what counts is where the
    // framework itself would write the settings file.
    bool frameworkHomeIs (const std::string& expected, std::string& why)
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName().toStdString();

        if (home == expected)
            return true;

        why = "the framework's home folder is " + home + ", not the throw-away " + expected;
        return false;
    }

    // Keychain writes go to a keychain made for the run inside the throw-away home, never
    // to the login keychain.
    bool keychainIsThrowAway (const std::string& home, std::string& why)
    {
        const char* keychain = std::getenv ("TOLVO_TEST_KEYCHAIN");

        if (keychain != nullptr && std::string (keychain).rfind (home + "/", 0) == 0)
            return true;

        why = "TOLVO_TEST_KEYCHAIN does not name a keychain inside the throw-away home";
        return false;
    }
#endif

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
    {
#if defined(__APPLE__)
        std::string why;

        if (! outsideIsRefused (why) || ! homeIsThrowAway (why) || ! frameworkHomeIs (std::getenv ("HOME"), why)
            || ! keychainIsThrowAway (std::getenv ("HOME"), why))
        {
            std::fprintf (stderr, "refusing to run: %s; run the tests through scripts/isolated-macos\n", why.c_str());
            return 2;
        }
#else
        isolation::require ("tolvo_tests");
#endif
    }

    // Each test process gets a settings folder of its own inside the throw-away HOME; a
    // second host started by a test shares the folder of the test that started it. On
    // macOS the framework's home is fixed when the process starts (CFFIXED_USER_HOME), so
    // there the process keeps the sandbox's, which scripts/isolated-macos makes per run.
#if ! defined(__APPLE__)
    if (! onlyListing() && std::getenv ("TOLVO_SETTINGS_PEER") == nullptr)
    {
        std::string home = std::string (std::getenv ("HOME")) + "/run-XXXXXX";

        if (mkdtemp (home.data()) == nullptr || setenv ("HOME", home.c_str(), 1) != 0)
        {
            std::fprintf (stderr, "cannot make a private HOME below %s\n", std::getenv ("HOME"));
            return 2;
        }
    }
#endif

    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();

    return result;
}
