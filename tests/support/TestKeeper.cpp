// The keeper of test programs (tests, benchmarks, fuzzers), compiled into each of them in
// place of the plug-in's: a test may start it over on a stand-in store.
#include "support/TestKeeper.h"

#include <atomic>

namespace
{
    struct InUse
    {
        std::atomic<PasswordKeeper*> keeper { nullptr };
        CredentialStore::Backend* store = nullptr;   // nullptr: the platform's
    };

    InUse& inUse()
    {
        // Never destroyed, as the plug-in's keeper: a test may end with a thread left behind.
        static auto* use = new InUse();
        return *use;
    }
}

PasswordKeeper& PasswordKeeper::ofProcess()
{
    auto& use = inUse();

    if (auto* k = use.keeper.load())
        return *k;

    // Made by the first caller, before any other thread asks for it.
    auto* fresh = new PasswordKeeper (CredentialStore::platform());
    PasswordKeeper* expected = nullptr;

    if (! use.keeper.compare_exchange_strong (expected, fresh))
    {
        delete fresh;
        return *expected;
    }

    return *fresh;
}

namespace test
{
    void startKeeperOver (CredentialStore::Backend* store)
    {
        auto& use = inUse();
        auto& before = PasswordKeeper::ofProcess();
        before.waitUntilIdle();

        use.store = store;
        use.keeper.store (new PasswordKeeper (store != nullptr ? *store : CredentialStore::platform()));
        delete &before;
    }

    void startKeeperOver()
    {
        startKeeperOver (inUse().store);
    }
}
