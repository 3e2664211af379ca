// No credential store on this platform: every call reports unavailable, and the
// password lives in memory only, as it does when a real store is locked or missing.
#include "CredentialStore.h"

namespace CredentialStore
{
Result store (const juce::String&)
{
    return Result::unavailable;
}

Result read (juce::String&)
{
    return Result::unavailable;
}

Result remove()
{
    return Result::unavailable;
}
} // namespace CredentialStore
