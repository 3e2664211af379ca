#pragma once

#include <juce_core/juce_core.h>

/** The one secret the plug-in keeps, the studio Wi-Fi password, in the platform's
    credential store (the Keychain on macOS, the Secret Service on Linux). One item
    under fixed names. Every call is synchronous, may fail, and may wait for the user
    to answer a prompt: only PasswordKeeper calls it, on its own thread. Never log what
    goes through here. */
namespace CredentialStore
{
    enum class Result
    {
        ok,
        notFound,
        unavailable   // no store, a locked store, a dismissed prompt, or any other failure
    };

    /** One place the password can be kept: the platform's store, or a stand-in. */
    struct Backend
    {
        virtual ~Backend() = default;

        /** Replaces the stored password with this one. */
        virtual Result store (const juce::String& password) = 0;

        /** Reads the stored password into password; leaves it alone unless the result is ok. */
        virtual Result read (juce::String& password) = 0;

        /** Deletes the stored password; notFound when there was none. */
        virtual Result remove() = 0;

        /** Asks a call that is waiting (for a prompt, say) on another thread to give up.
            Best effort: a store that cannot be interrupted ignores it. */
        virtual void cancel() {}
    };

    /** The platform's store (none at all in fuzzing builds). */
    Backend& platform();

    /** The names the item is stored under. Each program defines them once
        (CredentialStoreNames.cpp): the plug-in's formats with the product's names, fixed
        once released, and every test program with names of its own, so nothing a
        developer runs can touch the user's item. */
    extern const char* const serviceName;
    extern const char* const accountName;

    /** True in test programs: on macOS they keep the item in a keychain made for the run
        (named by TOLVO_TEST_KEYCHAIN), never in the user's login keychain. */
    extern const bool usesTestKeychain;
}
