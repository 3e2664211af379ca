// Keychain Services: one generic-password item for the current user.
#include "credentials/CredentialStore.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <utf8.h>

#include <cstdlib>
#include <cstring>

namespace CredentialStore
{
    namespace
    {
        // Owns one Core Foundation reference.
        template <typename Ref>
        struct CFHolder
        {
            explicit CFHolder (Ref r = nullptr) : ref (r) {}
            ~CFHolder()
            {
                if (ref != nullptr)
                    CFRelease (ref);
            }
            CFHolder (const CFHolder&) = delete;
            CFHolder& operator= (const CFHolder&) = delete;
            Ref ref;
        };

        CFStringRef makeString (const char* utf8)
        {
            return CFStringCreateWithCString (kCFAllocatorDefault, utf8, kCFStringEncodingUTF8);
        }

        // Test programs keep their item in the keychain scripts/isolated-macos made for the run,
        // never in the login keychain; without one they have no store at all. The file-based
        // keychain calls are deprecated, and still the only way to name a keychain by its path
        // (the pragma in GCC's spelling, which clang reads too: gcc compiles this file on
        // Linux against tests/mac's stand-ins).
        SecKeychainRef testKeychain()
        {
            static const SecKeychainRef keychain = []() -> SecKeychainRef
            {
                const char* path = std::getenv ("TOLVO_TEST_KEYCHAIN");

                if (path == nullptr || *path == 0)
                    return nullptr;

                SecKeychainRef opened = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                const OSStatus status = SecKeychainOpen (path, &opened);
#pragma GCC diagnostic pop
                return status == errSecSuccess ? opened : nullptr;
            }();

            return keychain;
        }

        // A test program without its own keychain must not fall back to the user's.
        bool storeUsable()
        {
            return ! usesTestKeychain || testKeychain() != nullptr;
        }

        enum class QueryUse
        {
            find,
            add
        };

        // The query that names the item: class, service and account (and, in test programs,
        // the run's own keychain: where to search, or where to add).
        CFMutableDictionaryRef makeQuery (QueryUse use = QueryUse::find)
        {
            auto* query = CFDictionaryCreateMutable (kCFAllocatorDefault, 0,
                                                     &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks);
            CFHolder<CFStringRef> service (makeString (serviceName));
            CFHolder<CFStringRef> account (makeString (accountName));
            CFDictionarySetValue (query, kSecClass, kSecClassGenericPassword);
            CFDictionarySetValue (query, kSecAttrService, service.ref);
            CFDictionarySetValue (query, kSecAttrAccount, account.ref);

            if (usesTestKeychain && testKeychain() != nullptr)
            {
                if (use == QueryUse::add)
                {
                    CFDictionarySetValue (query, kSecUseKeychain, testKeychain());
                }
                else
                {
                    const void* keychains[] = { testKeychain() };
                    CFHolder<CFArrayRef> searchList (CFArrayCreate (kCFAllocatorDefault, keychains, 1, &kCFTypeArrayCallBacks));
                    CFDictionarySetValue (query, kSecMatchSearchList, searchList.ref);
                }
            }

            return query;
        }

        Result resultOf (OSStatus status)
        {
            if (status == errSecSuccess)
                return Result::ok;

            return status == errSecItemNotFound ? Result::notFound : Result::unavailable;
        }

        // A store kept the password or it did not: "no such item" is no answer to a write (the
        // item another host added went again before our update reached it).
        Result storeResultOf (OSStatus status)
        {
            return status == errSecSuccess ? Result::ok : Result::unavailable;
        }

        // Keychain calls cannot be interrupted: cancel() is the base class's no-op.
        class Keychain final : public Backend
        {
        public:
            Result store (const juce::String& password) override
            {
                if (! storeUsable())
                    return Result::unavailable;

                const auto utf8 = password.toUTF8();
                CFHolder<CFDataRef> data (CFDataCreate (kCFAllocatorDefault,
                                                        reinterpret_cast<const UInt8*> (utf8.getAddress()),
                                                        (CFIndex) (utf8.sizeInBytes() - 1)));
                CFHolder<CFMutableDictionaryRef> query (makeQuery());

                // Update the item when it exists, add it otherwise.
                CFHolder<CFMutableDictionaryRef> changes (CFDictionaryCreateMutable (kCFAllocatorDefault, 0,
                                                                                     &kCFTypeDictionaryKeyCallBacks,
                                                                                     &kCFTypeDictionaryValueCallBacks));
                CFDictionarySetValue (changes.ref, kSecValueData, data.ref);

                const OSStatus updated = SecItemUpdate (query.ref, changes.ref);

                if (updated != errSecItemNotFound)
                    return storeResultOf (updated);

                CFHolder<CFMutableDictionaryRef> added (makeQuery (QueryUse::add));
                CFDictionarySetValue (added.ref, kSecValueData, data.ref);
                const OSStatus addStatus = SecItemAdd (added.ref, nullptr);

                // Another host added the item between our update and our add: it exists now,
                // so this password replaces it. That is a race, not a locked keychain.
                if (addStatus == errSecDuplicateItem)
                    return storeResultOf (SecItemUpdate (query.ref, changes.ref));

                return storeResultOf (addStatus);
            }

            Result read (juce::String& password) override
            {
                if (! storeUsable())
                    return Result::unavailable;

                CFHolder<CFMutableDictionaryRef> query (makeQuery());
                CFDictionarySetValue (query.ref, kSecReturnData, kCFBooleanTrue);
                CFDictionarySetValue (query.ref, kSecMatchLimit, kSecMatchLimitOne);

                CFTypeRef found = nullptr;
                const auto result = resultOf (SecItemCopyMatching (query.ref, &found));
                CFHolder<CFTypeRef> holder (found);

                if (result != Result::ok)
                    return result;

                if (found == nullptr || CFGetTypeID (found) != CFDataGetTypeID())
                    return Result::unavailable;

                // The item may have been written by anything: take only well-formed UTF-8 without
                // zero bytes, which is all a password typed into the window can be.
                const auto data = static_cast<CFDataRef> (found);
                const auto* bytes = reinterpret_cast<const char*> (CFDataGetBytePtr (data));
                const auto numBytes = (size_t) CFDataGetLength (data);

                if (numBytes == 0)
                {
                    password = {};
                    return Result::ok;
                }

                if (bytes == nullptr || std::memchr (bytes, 0, numBytes) != nullptr
                    || ! utf8::is_valid (bytes, bytes + numBytes))
                    return Result::unavailable;

                password = juce::String::fromUTF8 (bytes, (int) numBytes);
                return Result::ok;
            }

            Result remove() override
            {
                // A locked keychain asks the user to unlock it before it deletes; a dismissed
                // or refused prompt comes back as an error (errSecUserCanceled,
                // errSecInteractionNotAllowed, errSecAuthFailed), never as errSecItemNotFound.
                if (! storeUsable())
                    return Result::unavailable;

                CFHolder<CFMutableDictionaryRef> query (makeQuery());
                const auto deleted = resultOf (SecItemDelete (query.ref));

                if (deleted != Result::ok)
                    return deleted;

                // Deleting matches every item of this service and account; should any still be
                // there, the reset must not say the password went.
                return stillThere() ? Result::unavailable : Result::ok;
            }

        private:
            static bool stillThere()
            {
                CFHolder<CFMutableDictionaryRef> query (makeQuery());
                CFDictionarySetValue (query.ref, kSecReturnAttributes, kCFBooleanTrue);
                CFDictionarySetValue (query.ref, kSecMatchLimit, kSecMatchLimitOne);

                CFTypeRef found = nullptr;
                const OSStatus status = SecItemCopyMatching (query.ref, &found);
                CFHolder<CFTypeRef> holder (found);
                return status != errSecItemNotFound;
            }
        };
    }

    Backend& platform()
    {
        // Never destroyed: the keeper's thread may still be inside a call at exit.
        static Keychain* keychain = new Keychain();
        return *keychain;
    }
}   // namespace CredentialStore
