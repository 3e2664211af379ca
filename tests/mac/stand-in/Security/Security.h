#pragma once

// Stands in for Apple's Security framework on Linux (see CoreFoundation.h here): the Keychain
// Services calls plugin/platform/mac/CredentialStore.cpp makes, with their documented signatures, and
// the documented result codes it meets. FakeKeychain.cpp implements them. Not Apple's header.

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C"
{
#endif

    typedef struct __SecKeychain* SecKeychainRef;

    enum
    {
        errSecSuccess = 0,
        errSecParam = -50,
        errSecUserCanceled = -128,
        errSecNotAvailable = -25291,
        errSecAuthFailed = -25293,
        errSecNoSuchKeychain = -25294,
        errSecDuplicateItem = -25299,
        errSecItemNotFound = -25300,
        errSecInteractionNotAllowed = -25308
    };

    extern const CFStringRef kSecClass;
    extern const CFStringRef kSecClassGenericPassword;
    extern const CFStringRef kSecAttrService;
    extern const CFStringRef kSecAttrAccount;
    extern const CFStringRef kSecValueData;
    extern const CFStringRef kSecReturnData;
    extern const CFStringRef kSecReturnAttributes;
    extern const CFStringRef kSecMatchLimit;
    extern const CFStringRef kSecMatchLimitOne;
    extern const CFStringRef kSecMatchSearchList;
    extern const CFStringRef kSecUseKeychain;

    OSStatus SecItemAdd (CFDictionaryRef attributes, CFTypeRef* result);
    OSStatus SecItemUpdate (CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
    OSStatus SecItemCopyMatching (CFDictionaryRef query, CFTypeRef* result);
    OSStatus SecItemDelete (CFDictionaryRef query);

    // Deprecated since macOS 10.10, as Apple's own declaration says: the caller's warning
    // suppression is exercised here too.
    __attribute__ ((deprecated)) OSStatus SecKeychainOpen (const char* pathName, SecKeychainRef* keychain);

#ifdef __cplusplus
}
#endif
