#pragma once

#include "credentials/PasswordKeeper.h"

namespace test
{
    /** Test programs' PasswordKeeper::ofProcess() starts on the platform's store (in the
        test's own keyring). This waits until the keeper in use is idle, then puts a new
        one with nothing known in its place, on this store (nullptr: the platform's), as
        if the process had just started. */
    void startKeeperOver (CredentialStore::Backend* store);

    /** startKeeperOver() on the store in use now. */
    void startKeeperOver();

    /** The keeper in use. */
    inline PasswordKeeper& keeper() { return PasswordKeeper::ofProcess(); }
}
