// The credential-store item's names, compiled into each program rather than the shared
// library: a test program (TOLVO_TEST_CREDENTIAL_NAMES) can never name the user's item.
#include "credentials/CredentialStore.h"

namespace CredentialStore
{
#if TOLVO_TEST_CREDENTIAL_NAMES
    const char* const serviceName = "com.korbelin.tolvo-recording-light.test";
    const char* const accountName = "test-wifi-password";
    const bool usesTestKeychain = true;
#else
    const char* const serviceName = "com.korbelin.tolvo-recording-light";
    const char* const accountName = "studio-wifi-password";
    const bool usesTestKeychain = false;
#endif
}
