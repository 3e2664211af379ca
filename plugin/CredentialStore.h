#pragma once

#include <juce_core/juce_core.h>

/** The one secret the plug-in keeps, the studio Wi-Fi password, in the platform's
    credential store (the Keychain on macOS, the Secret Service on Linux). One item
    under fixed names. Every call is synchronous and may fail; callers carry on with
    the password in memory. Never log what goes through here. */
namespace CredentialStore
{
    enum class Result
    {
        ok,
        notFound,
        unavailable   // no store, a locked store, or any other failure
    };

    /** Replaces the stored password with this one. */
    Result store (const juce::String& password);

    /** Reads the stored password into password; leaves it alone unless the result is ok. */
    Result read (juce::String& password);

    /** Deletes the stored password; notFound when there was none. */
    Result remove();

    /** The names the item is stored under; fixed once released. */
    constexpr const char* serviceName = "com.korbelin.tolvo-recording-light";
    constexpr const char* accountName = "studio-wifi-password";
}
