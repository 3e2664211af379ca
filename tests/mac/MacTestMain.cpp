// The macOS files' test entry point. Nothing here reaches a real keychain or the network:
// every Keychain call goes to the fake. The keychain "made for the run" is the fake's; a run
// asked to have none (TOLVO_MAC_TESTS_WITHOUT_KEYCHAIN) starts without the variable.
#include "FakeKeychain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    const bool withoutKeychain = std::getenv ("TOLVO_MAC_TESTS_WITHOUT_KEYCHAIN") != nullptr;

    if (withoutKeychain ? unsetenv ("TOLVO_TEST_KEYCHAIN") != 0
                        : setenv ("TOLVO_TEST_KEYCHAIN", FakeKeychain::ownKeychainPath, 1) != 0)
    {
        std::fprintf (stderr, "cannot set TOLVO_TEST_KEYCHAIN\n");
        return 2;
    }

    return RUN_ALL_TESTS();
}
