// No credential store on this platform: every call reports unavailable, and the
// password lives in memory only, as it does when a real store is locked or missing.
#include "credentials/CredentialStore.h"

namespace CredentialStore
{
    namespace
    {
        struct NoStore final : Backend
        {
            Result store (const juce::String&) override { return Result::unavailable; }
            Result read (juce::String&) override { return Result::unavailable; }
            Result remove() override { return Result::unavailable; }
        };
    }

    Backend& platform()
    {
        static NoStore none;
        return none;
    }
}   // namespace CredentialStore
