#pragma once

// Stands in for Apple's CoreFoundation on Linux, so that the Keychain code compiles here and
// runs against the fake keychain (FakeKeychain.cpp implements every function). Declares only
// what plugin/platform/mac/CredentialStore.cpp uses, with the documented signatures; the opaque types
// are never defined. Not Apple's header.

#ifdef __cplusplus
extern "C"
{
#endif

    typedef unsigned char UInt8;
    typedef unsigned char Boolean;
    typedef signed int SInt32;
    typedef unsigned int UInt32;
    typedef SInt32 OSStatus;

    typedef signed long CFIndex;
    typedef unsigned long CFTypeID;
    typedef const void* CFTypeRef;
    typedef UInt32 CFStringEncoding;

    typedef const struct __CFAllocator* CFAllocatorRef;
    typedef const struct __CFString* CFStringRef;
    typedef const struct __CFData* CFDataRef;
    typedef const struct __CFBoolean* CFBooleanRef;
    typedef const struct __CFArray* CFArrayRef;
    typedef const struct __CFDictionary* CFDictionaryRef;
    typedef struct __CFDictionary* CFMutableDictionaryRef;

    enum
    {
        kCFStringEncodingUTF8 = 0x08000100
    };

    // Callers only take these by address; the fake reads nothing from them but which one it is.
    typedef struct
    {
        CFIndex version;
    } CFDictionaryKeyCallBacks;

    typedef struct
    {
        CFIndex version;
    } CFDictionaryValueCallBacks;

    typedef struct
    {
        CFIndex version;
    } CFArrayCallBacks;

    extern const CFAllocatorRef kCFAllocatorDefault;
    extern const CFBooleanRef kCFBooleanTrue;
    extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
    extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
    extern const CFArrayCallBacks kCFTypeArrayCallBacks;

    CFTypeRef CFRetain (CFTypeRef cf);
    void CFRelease (CFTypeRef cf);
    CFTypeID CFGetTypeID (CFTypeRef cf);

    CFStringRef CFStringCreateWithCString (CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);

    CFTypeID CFDataGetTypeID (void);
    CFDataRef CFDataCreate (CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
    const UInt8* CFDataGetBytePtr (CFDataRef theData);
    CFIndex CFDataGetLength (CFDataRef theData);

    CFArrayRef CFArrayCreate (CFAllocatorRef allocator, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks);

    CFMutableDictionaryRef CFDictionaryCreateMutable (CFAllocatorRef allocator, CFIndex capacity,
                                                      const CFDictionaryKeyCallBacks* keyCallBacks,
                                                      const CFDictionaryValueCallBacks* valueCallBacks);
    void CFDictionarySetValue (CFMutableDictionaryRef theDict, const void* key, const void* value);

#ifdef __cplusplus
}
#endif
