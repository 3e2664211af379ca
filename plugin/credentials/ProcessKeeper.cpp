// The plug-in's own keeper, compiled into each of its formats rather than the shared
// library: test programs define PasswordKeeper::ofProcess() on a store of their own.
#include "credentials/PasswordKeeper.h"

PasswordKeeper& PasswordKeeper::ofProcess()
{
    // Never destroyed: a thread inside a store call at exit (a prompt standing) must come
    // back to a live keeper, and what the process knows lasts as long as it.
    static auto* keeper = new PasswordKeeper (CredentialStore::platform());
    return *keeper;
}
