// The stand-in Core Foundation and Keychain Services calls, over an in-memory keychain.
// Objects are reference counted as Core Foundation's are (the Create and Copy rule, and
// containers made with the kCFType callbacks retain what they hold), but never freed: a
// released object stays in the registry, dead, so that a later use is reported rather than
// read from freed memory.
#include "FakeKeychain.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace
{
    struct Object
    {
        // Counting starts at 1 because CFGetTypeID returns the kind as the type ID and 0 for a bad
        // reference, so a failed lookup equals no real type.
        enum class Kind
        {
            string = 1,
            data,
            boolean,
            array,
            dictionary,
            keychain
        };

        explicit Object (Kind k, bool forever = false) : kind (k), immortal (forever) {}

        Kind kind;
        // Set for the constants alone. Retain and release leave such an object untouched, and
        // liveObjects does not count it.
        bool immortal;
        // A new object already carries the reference its creator owns, so one CFRelease with no
        // CFRetain kills it.
        int refs = 1;
        bool alive = true;
        // Whether this container holds a reference on what is in it. When false, the elements can
        // die while the container still points to them, which parse then reports.
        bool retainsContents = false;
        std::string bytes;   // a string's UTF-8, a data's bytes, a keychain's path
        std::vector<Object*> elements;
        std::vector<std::pair<Object*, Object*>> entries;
    };

    using FakeKeychain::Call;
    using FakeKeychain::Item;
    using FakeKeychain::Prompt;

    struct World
    {
        // Recursive because the beforeAdd hook runs while SecItemAdd holds the lock, and the hook
        // may itself call the Keychain functions on the same thread.
        std::recursive_mutex mutex;
        std::deque<std::unique_ptr<Object>> objects;
        // The addresses of all objects ever made. A pointer is looked up here before it is
        // dereferenced, so a foreign pointer is reported instead of read. As objects are not
        // freed, an address is never reused and a dead object cannot pass for a new one.
        std::set<const Object*> known;

        std::vector<Item> items;
        bool locked = false;
        Prompt prompt = Prompt::unlocks;
        // One queue of answers per kind of call, taken from the front, so that forcing an answer
        // for one kind leaves the others alone.
        std::map<Call, std::deque<OSStatus>> forced;
        std::function<void()> beforeAdd;
        bool deleteFirstOnly = false;
        std::map<Call, int> calls;
        int prompts = 0;
        // Counts the operations that fell back to the login keychain because the caller named no
        // keychain: a query without a search list, or an add without kSecUseKeychain.
        int loginCalls = 0;
        std::vector<std::string> opened;
        std::vector<std::string> faults;
    };

    // Built on first use, since the constants below are registered during static initialization,
    // before any ordinary set-up code could have run.
    World& world()
    {
        static World* w = new World();   // outlives every static of the code under test
        return *w;
    }

    // Registers a new object and returns it with one reference, which belongs to whoever asked for
    // it. The text is taken by value, so the object shares no storage with the caller.
    Object* make (Object::Kind kind, std::string bytes = {})
    {
        auto& w = world();
        w.objects.push_back (std::make_unique<Object> (kind));
        auto* object = w.objects.back().get();
        object->bytes = std::move (bytes);
        w.known.insert (object);
        return object;
    }

    // Only records the misuse. The call that found it carries on or returns an error of its own,
    // so one run can collect several faults.
    void fault (std::string what)
    {
        world().faults.push_back (std::move (what));
    }

    // The object behind a reference, or nullptr (and a fault) when it is none of ours or dead.
    Object* look (const void* ref, const char* where)
    {
        const auto* object = static_cast<const Object*> (ref);

        if (ref == nullptr)
        {
            fault (std::string (where) + ": NULL");
            return nullptr;
        }

        // This must come before the read of alive: until the address is known to be one of ours,
        // nothing behind it may be touched.
        if (world().known.count (object) == 0)
        {
            fault (std::string (where) + ": not a Core Foundation object");
            return nullptr;
        }

        if (! object->alive)
        {
            fault (std::string (where) + ": used after its last release");
            return nullptr;
        }

        return const_cast<Object*> (object);
    }

    // Adds the type check to look. A bad reference has already been reported there, so each bad
    // argument yields one fault, not two.
    Object* lookAs (const void* ref, Object::Kind kind, const char* where)
    {
        auto* object = look (ref, where);

        if (object != nullptr && object->kind != kind)
        {
            fault (std::string (where) + ": wrong type of object");
            return nullptr;
        }

        return object;
    }

    void retain (Object* object)
    {
        if (! object->immortal)
            ++object->refs;
    }

    // Drops one reference. At zero the object dies and, if it retained its contents, gives back
    // one reference on each, which may kill them in turn. A string created (1), put in a
    // dictionary (2) and released by its creator (1) dies when the dictionary does (0).
    void release (Object* object)
    {
        if (object->immortal || --object->refs > 0)
            return;

        object->alive = false;

        if (object->retainsContents)
        {
            for (auto* element : object->elements)
                release (element);

            for (auto& [key, value] : object->entries)
            {
                release (key);
                release (value);
            }
        }
    }

    // Like make, but immortal: the code under test may retain or release a constant without
    // changing its count.
    Object& constant (Object::Kind kind, const char* text)
    {
        auto& w = world();
        w.objects.push_back (std::make_unique<Object> (kind, true));
        auto& object = *w.objects.back();
        object.bytes = text;
        w.known.insert (&object);
        return object;
    }

    // A reference is simply the address of the Object in another pointer type, which is why look
    // can cast it straight back.
    template <typename Ref>
    Ref refOf (Object& object)
    {
        return reinterpret_cast<Ref> (&object);
    }

    // Strings are equal by text, so a key built by the caller with the same text as a constant
    // works as that constant. Other kinds are equal only to themselves.
    bool sameString (const Object* a, const Object* b)
    {
        return a == b || (a->kind == Object::Kind::string && b->kind == Object::Kind::string && a->bytes == b->bytes);
    }
}

//==============================================================================
// Core Foundation

extern "C"
{
    const CFAllocatorRef kCFAllocatorDefault = nullptr;
    // The callback structures are compared by address alone, to learn whether the caller asked for
    // a retaining container. Their contents are not read.
    const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks { 0 };
    const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks { 0 };
    const CFArrayCallBacks kCFTypeArrayCallBacks { 0 };
    const CFBooleanRef kCFBooleanTrue = refOf<CFBooleanRef> (constant (Object::Kind::boolean, "true"));

    // Each constant needs a text of its own, because keys are compared by text: two sharing one
    // could not be told apart in parse or in a dictionary.
    const CFStringRef kSecClass = refOf<CFStringRef> (constant (Object::Kind::string, "class"));
    const CFStringRef kSecClassGenericPassword = refOf<CFStringRef> (constant (Object::Kind::string, "genp"));
    const CFStringRef kSecAttrService = refOf<CFStringRef> (constant (Object::Kind::string, "svce"));
    const CFStringRef kSecAttrAccount = refOf<CFStringRef> (constant (Object::Kind::string, "acct"));
    const CFStringRef kSecValueData = refOf<CFStringRef> (constant (Object::Kind::string, "v_Data"));
    const CFStringRef kSecReturnData = refOf<CFStringRef> (constant (Object::Kind::string, "r_Data"));
    const CFStringRef kSecReturnAttributes = refOf<CFStringRef> (constant (Object::Kind::string, "r_Attributes"));
    const CFStringRef kSecMatchLimit = refOf<CFStringRef> (constant (Object::Kind::string, "m_Limit"));
    const CFStringRef kSecMatchLimitOne = refOf<CFStringRef> (constant (Object::Kind::string, "m_LimitOne"));
    const CFStringRef kSecMatchSearchList = refOf<CFStringRef> (constant (Object::Kind::string, "m_SearchList"));
    const CFStringRef kSecUseKeychain = refOf<CFStringRef> (constant (Object::Kind::string, "u_Keychain"));

    CFTypeRef CFRetain (CFTypeRef cf)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);

        // A bad reference is reported but still handed back, so the caller goes on and the fault
        // shows in the list.
        if (auto* object = look (cf, "CFRetain"))
            retain (object);

        return cf;
    }

    void CFRelease (CFTypeRef cf)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);

        if (auto* object = look (cf, "CFRelease"))
            release (object);
    }

    CFTypeID CFGetTypeID (CFTypeRef cf)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        const auto* object = look (cf, "CFGetTypeID");
        return object == nullptr ? 0 : (CFTypeID) object->kind;
    }

    CFTypeID CFDataGetTypeID (void)
    {
        return (CFTypeID) Object::Kind::data;
    }

    CFStringRef CFStringCreateWithCString (CFAllocatorRef, const char* cStr, CFStringEncoding encoding)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);

        // The text is kept as raw bytes and compared as such, so a second encoding would make
        // equal strings look different.
        if (cStr == nullptr || encoding != kCFStringEncodingUTF8)
        {
            fault ("CFStringCreateWithCString: no text, or not UTF-8");
            return nullptr;
        }

        return reinterpret_cast<CFStringRef> (make (Object::Kind::string, cStr));
    }

    CFDataRef CFDataCreate (CFAllocatorRef, const UInt8* bytes, CFIndex length)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);

        if (length < 0 || (length > 0 && bytes == nullptr))
        {
            fault ("CFDataCreate: bad length or bytes");
            return nullptr;
        }

        // The length is given explicitly, so zero bytes inside the data are kept, unlike in a
        // string, which ends at the first one.
        return reinterpret_cast<CFDataRef> (make (Object::Kind::data, std::string (reinterpret_cast<const char*> (bytes), (size_t) length)));
    }

    const UInt8* CFDataGetBytePtr (CFDataRef theData)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        const auto* object = lookAs (theData, Object::Kind::data, "CFDataGetBytePtr");
        // The pointer leads into the object's own bytes, which do not change after creation. A
        // later SecItemUpdate does not alter data that was already returned.
        return object == nullptr ? nullptr : reinterpret_cast<const UInt8*> (object->bytes.data());
    }

    CFIndex CFDataGetLength (CFDataRef theData)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        const auto* object = lookAs (theData, Object::Kind::data, "CFDataGetLength");
        return object == nullptr ? 0 : (CFIndex) object->bytes.size();
    }

    CFArrayRef CFArrayCreate (CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);

        // Null callbacks are accepted without a fault, but they give an array that does not retain
        // its elements, so the caller must keep those alive for as long as the array is used.
        if (callBacks != nullptr && callBacks != &kCFTypeArrayCallBacks)
            fault ("CFArrayCreate: callbacks the fake does not know");

        auto* array = make (Object::Kind::array);
        array->retainsContents = callBacks == &kCFTypeArrayCallBacks;

        for (CFIndex i = 0; i < numValues; ++i)
        {
            // A bad element is reported and left out, so the array can end up shorter than
            // numValues.
            if (auto* element = look (values[i], "CFArrayCreate"))
            {
                if (array->retainsContents)
                    retain (element);

                array->elements.push_back (element);
            }
        }

        return reinterpret_cast<CFArrayRef> (array);
    }

    CFMutableDictionaryRef CFDictionaryCreateMutable (CFAllocatorRef, CFIndex,
                                                      const CFDictionaryKeyCallBacks* keyCallBacks,
                                                      const CFDictionaryValueCallBacks* valueCallBacks)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        const bool typeKeys = keyCallBacks == &kCFTypeDictionaryKeyCallBacks;
        const bool typeValues = valueCallBacks == &kCFTypeDictionaryValueCallBacks;

        // A dictionary of CF objects that does not retain them lets its values die under it.
        if (! typeKeys || ! typeValues)
            fault ("CFDictionaryCreateMutable: not the kCFType callbacks");

        auto* dictionary = make (Object::Kind::dictionary);
        // One flag serves keys and values alike, so the dictionary retains both or neither.
        dictionary->retainsContents = typeKeys && typeValues;
        return reinterpret_cast<CFMutableDictionaryRef> (dictionary);
    }

    void CFDictionarySetValue (CFMutableDictionaryRef theDict, const void* key, const void* value)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        auto* dictionary = lookAs (theDict, Object::Kind::dictionary, "CFDictionarySetValue");
        // All three arguments are looked up before any is tested, so that each bad one leaves its
        // own fault.
        auto* k = look (key, "CFDictionarySetValue key");
        auto* v = look (value, "CFDictionarySetValue value");

        if (dictionary == nullptr || k == nullptr || v == nullptr)
            return;

        // The new value is retained before the old one is released. If both are the same object
        // and the dictionary holds its last reference, the other order would kill it while it is
        // being stored.
        if (dictionary->retainsContents)
            retain (v);

        // An equal key keeps its place and its original key object; only the value changes. Keys
        // therefore stay unique, and parse meets each one once.
        for (auto& entry : dictionary->entries)
        {
            if (sameString (entry.first, k))
            {
                if (dictionary->retainsContents)
                    release (entry.second);

                entry.second = v;
                return;
            }
        }

        // Reached only for a new key. Retaining it earlier would leak a reference whenever an
        // existing entry is replaced.
        if (dictionary->retainsContents)
            retain (k);

        dictionary->entries.emplace_back (k, v);
    }
}

//==============================================================================
// Keychain Services

namespace
{
    // What a query or attribute dictionary says, checked as Keychain Services checks it.
    struct Query
    {
        // Callers test this first: after a refusal the other fields may be partly filled or hold a
        // value of the wrong kind.
        bool valid = true;
        const Object* service = nullptr;
        const Object* account = nullptr;
        const Object* valueData = nullptr;
        // Kept apart from the list itself, because an empty list that was given searches nothing,
        // while a missing one means the login keychain.
        bool hasSearchList = false;
        std::vector<std::string> searchList;
        const Object* useKeychain = nullptr;
        bool returnData = false;
        bool returnAttributes = false;
        bool limitOne = false;
        bool hasClass = false;
        bool hasLimit = false;
    };

    // Reads the entries into a Query and refuses whatever it does not recognise. It checks each
    // entry by itself; which keys may appear together, and which are required, is left to each
    // SecItem function.
    Query parse (CFDictionaryRef ref, const char* where)
    {
        Query q;
        const auto* dictionary = lookAs (ref, Object::Kind::dictionary, where);

        if (dictionary == nullptr)
        {
            q.valid = false;
            return q;
        }

        // Marks the query invalid without leaving the loop, so every bad entry is reported in one
        // pass.
        auto refuse = [&] (const std::string& why)
        {
            fault (std::string (where) + ": " + why);
            q.valid = false;
        };

        auto is = [] (const Object* key, CFStringRef name)
        {
            return sameString (key, reinterpret_cast<const Object*> (name));
        };

        auto isTrue = [] (const Object* value)
        {
            return value == reinterpret_cast<const Object*> (kCFBooleanTrue);
        };

        for (const auto& [key, value] : dictionary->entries)
        {
            // Tested before the kind of key is decided, so that a value released too early is
            // reported as that and not as some other error.
            if (! value->alive || ! key->alive)
            {
                refuse ("holds a released object");
            }
            else if (is (key, kSecClass))
            {
                q.hasClass = true;

                if (! is (value, kSecClassGenericPassword))
                    refuse ("a class other than generic password");
            }
            else if (is (key, kSecAttrService) || is (key, kSecAttrAccount))
            {
                if (value->kind != Object::Kind::string)
                    refuse ("an attribute that is not a string");

                (is (key, kSecAttrService) ? q.service : q.account) = value;
            }
            else if (is (key, kSecValueData))
            {
                if (value->kind != Object::Kind::data)
                    refuse ("value data that is not CFData");

                q.valueData = value;
            }
            else if (is (key, kSecReturnData) || is (key, kSecReturnAttributes))
            {
                if (value->kind != Object::Kind::boolean)
                    refuse ("a return key that is not a CFBoolean");

                (is (key, kSecReturnData) ? q.returnData : q.returnAttributes) = isTrue (value);
            }
            else if (is (key, kSecMatchLimit))
            {
                q.hasLimit = true;

                if (! is (value, kSecMatchLimitOne))
                    refuse ("a match limit the fake does not know");

                q.limitOne = true;
            }
            else if (is (key, kSecMatchSearchList))
            {
                q.hasSearchList = true;

                if (value->kind != Object::Kind::array)
                    refuse ("a search list that is not a CFArray");

                for (const auto* element : value->elements)
                {
                    if (! element->alive || element->kind != Object::Kind::keychain)
                        refuse ("a search list holding something other than a live keychain");
                    else
                        q.searchList.push_back (element->bytes);
                }
            }
            else if (is (key, kSecUseKeychain))
            {
                if (value->kind != Object::Kind::keychain)
                    refuse ("kSecUseKeychain that is not a keychain");

                q.useKeychain = value;
            }
            else
            {
                refuse ("a key the fake does not know");
            }
        }

        return q;
    }

    // Takes the oldest forced answer for this kind of call, if there is one. Each answer serves
    // one call, after which the fake behaves normally again.
    bool popForced (Call call, OSStatus& status)
    {
        auto& queue = world().forced[call];

        if (queue.empty())
            return false;

        status = queue.front();
        queue.pop_front();
        return true;
    }

    std::vector<std::string> searched (const Query& q)
    {
        if (q.hasSearchList)
            return q.searchList;

        ++world().loginCalls;
        return { FakeKeychain::loginKeychain };
    }

    // A locked keychain asks the user first; only an unlocked one goes on.
    bool passesPrompt (OSStatus& status)
    {
        auto& w = world();

        if (! w.locked)
            return true;

        // A refused prompt leaves the keychain locked, so the next call asks again: two calls
        // under userCancels make two prompts. Under unlocks the first call makes one and later
        // calls make none.
        ++w.prompts;

        switch (w.prompt)
        {
            case Prompt::unlocks:
                w.locked = false;
                return true;
            case Prompt::userCancels:
                status = errSecUserCanceled;
                return false;
            case Prompt::notAllowed:
                status = errSecInteractionNotAllowed;
                return false;
            case Prompt::refused:
                status = errSecAuthFailed;
                return false;
        }

        return false;
    }

    // A service or account missing from the query matches every value, so a query with only a
    // service finds all of that service's accounts in the searched keychains.
    bool matches (const Item& item, const Query& q, const std::vector<std::string>& keychains)
    {
        return std::find (keychains.begin(), keychains.end(), item.keychain) != keychains.end()
            && (q.service == nullptr || q.service->bytes == item.service)
            && (q.account == nullptr || q.account->bytes == item.account);
    }

    // Begins each call: counted, a forced answer, the query checked, the prompt.
    bool begin (Call call, OSStatus& status)
    {
        // Counted before the forced answer is looked for, so forced calls count too. A forced
        // answer ends the call at once, before its arguments are examined: even a forced
        // errSecSuccess changes no item and fills no result.
        ++world().calls[call];
        return ! popForced (call, status);
    }
}

extern "C"
{
    OSStatus SecItemAdd (CFDictionaryRef attributes, CFTypeRef* result)
    {
        std::unique_lock<std::recursive_mutex> lock (world().mutex);
        auto& w = world();
        OSStatus status = errSecSuccess;

        if (! begin (Call::add, status))
            return status;

        // The hook is taken out before it runs, so it fires once even if it calls SecItemAdd
        // itself. It runs ahead of the duplicate check: a hook that adds the same service and
        // account makes this call return errSecDuplicateItem, as if another process had got there
        // first. A forced answer returns earlier and leaves the hook for the next add.
        if (auto hook = std::exchange (w.beforeAdd, nullptr))
            hook();

        const auto q = parse (attributes, "SecItemAdd");

        if (! q.valid || ! q.hasClass || q.hasSearchList || q.hasLimit || q.valueData == nullptr || result != nullptr)
        {
            // An invalid query already has its fault from parse, so a second is recorded only when
            // the entries were good but the combination was not.
            if (q.valid)
                fault ("SecItemAdd: no class, no value, a search key or a result asked for");

            return errSecParam;
        }

        std::string keychain = FakeKeychain::loginKeychain;

        if (q.useKeychain != nullptr)
            keychain = q.useKeychain->bytes;
        else
            ++w.loginCalls;

        // The prompt comes before the duplicate check, so a cancelled prompt gives
        // errSecUserCanceled even when the item already exists.
        if (! passesPrompt (status))
            return status;

        // Texts and data are copied out of the query's objects, so the stored item survives their
        // release.
        Item item { keychain, q.service ? q.service->bytes : "", q.account ? q.account->bytes : "", q.valueData->bytes };

        // A generic password is known by its service and account within its keychain.
        for (const auto& other : w.items)
            if (other.keychain == item.keychain && other.service == item.service && other.account == item.account)
                return errSecDuplicateItem;

        w.items.push_back (std::move (item));
        return errSecSuccess;
    }

    OSStatus SecItemUpdate (CFDictionaryRef query, CFDictionaryRef attributesToUpdate)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        auto& w = world();
        OSStatus status = errSecSuccess;

        if (! begin (Call::update, status))
            return status;

        // Both dictionaries are parsed before either result is tested, so faults in the second are
        // reported even when the first is bad.
        const auto q = parse (query, "SecItemUpdate query");
        const auto changes = parse (attributesToUpdate, "SecItemUpdate changes");

        if (! q.valid || ! changes.valid)
            return errSecParam;

        // The changes hold attributes and data only; the search keys belong in the query.
        if (! q.hasClass || q.returnData || q.returnAttributes || q.hasLimit || q.useKeychain != nullptr
            || changes.hasClass || changes.hasSearchList || changes.hasLimit || changes.useKeychain != nullptr
            || changes.returnData || changes.returnAttributes)
        {
            fault ("SecItemUpdate: a key out of place");
            return errSecParam;
        }

        const auto keychains = searched (q);

        if (! passesPrompt (status))
            return status;

        bool any = false;

        for (auto& item : w.items)
        {
            if (! matches (item, q, keychains))
                continue;

            any = true;

            // Only what the changes name is overwritten. A changes dictionary with data alone
            // replaces the secret and leaves service and account as they were, for every matching
            // item.
            if (changes.valueData != nullptr)
                item.secret = changes.valueData->bytes;
            if (changes.service != nullptr)
                item.service = changes.service->bytes;
            if (changes.account != nullptr)
                item.account = changes.account->bytes;
        }

        return any ? errSecSuccess : errSecItemNotFound;
    }

    OSStatus SecItemCopyMatching (CFDictionaryRef query, CFTypeRef* result)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        auto& w = world();
        OSStatus status = errSecSuccess;

        if (! begin (Call::copyMatching, status))
            return status;

        const auto q = parse (query, "SecItemCopyMatching");

        if (! q.valid)
            return errSecParam;

        // With neither return key the call is a plain existence test: only the status matters, and
        // result may be null.
        const bool wantsResult = q.returnData || q.returnAttributes;

        if (! q.hasClass || q.useKeychain != nullptr || q.valueData != nullptr || (wantsResult && result == nullptr)
            || (q.returnData && q.returnAttributes))
        {
            fault ("SecItemCopyMatching: a query the fake does not answer");
            return errSecParam;
        }

        const auto keychains = searched (q);

        if (! passesPrompt (status))
            return status;

        const auto found = std::find_if (w.items.begin(), w.items.end(),
                                         [&] (const Item& item)
                                         {
                                             return matches (item, q, keychains);
                                         });

        // Absence is answered before the match limit is checked, so a query without a limit gets a
        // fault only when there is something to return.
        if (found == w.items.end())
            return errSecItemNotFound;

        // Without kSecMatchLimitOne the answer would be an array of every match.
        if (wantsResult && ! q.limitOne)
        {
            fault ("SecItemCopyMatching: a result without kSecMatchLimitOne");
            return errSecParam;
        }

        if (q.returnData)
        {
            *result = make (Object::Kind::data, found->secret);
        }
        else if (q.returnAttributes)
        {
            // The caller owns the dictionary, and the dictionary takes over the single reference
            // each new string was made with. The keys are immortal constants and need no retain.
            // Two strings and the dictionary add 3 to liveObjects, and one CFRelease of the
            // dictionary takes all 3 away.
            auto* attributes = make (Object::Kind::dictionary);
            attributes->retainsContents = true;

            for (const auto& [key, text] : { std::pair (kSecAttrService, found->service), std::pair (kSecAttrAccount, found->account) })
            {
                auto* keyObject = static_cast<Object*> (const_cast<void*> (static_cast<const void*> (key)));
                attributes->entries.emplace_back (keyObject, make (Object::Kind::string, text));
            }

            *result = attributes;
        }

        return errSecSuccess;
    }

    OSStatus SecItemDelete (CFDictionaryRef query)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        auto& w = world();
        OSStatus status = errSecSuccess;

        if (! begin (Call::erase, status))
            return status;

        const auto q = parse (query, "SecItemDelete");

        if (! q.valid)
            return errSecParam;

        if (! q.hasClass || q.returnData || q.returnAttributes || q.useKeychain != nullptr || q.valueData != nullptr)
        {
            fault ("SecItemDelete: a key out of place");
            return errSecParam;
        }

        const auto keychains = searched (q);

        if (! passesPrompt (status))
            return status;

        bool any = false;

        for (auto it = w.items.begin(); it != w.items.end();)
        {
            // With deleteFirstOnly set, the first match goes and later ones stay, though the call
            // still reports success. Of three matches two remain, so a caller that wants them all
            // gone must repeat the call until errSecItemNotFound.
            if (matches (*it, q, keychains) && ! (any && w.deleteFirstOnly))
            {
                // Erasing invalidates the iterator, so the loop continues from the one that erase
                // returns and advances by hand only when an item is kept.
                it = w.items.erase (it);
                any = true;
            }
            else
            {
                ++it;
            }
        }

        return any ? errSecSuccess : errSecItemNotFound;
    }

    OSStatus SecKeychainOpen (const char* pathName, SecKeychainRef* keychain)
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        auto& w = world();
        OSStatus status = errSecSuccess;

        if (! begin (Call::open, status))
            return status;

        if (pathName == nullptr || keychain == nullptr)
            return errSecParam;

        // As documented, opening neither checks that the file exists nor unlocks it.
        w.opened.emplace_back (pathName);
        *keychain = reinterpret_cast<SecKeychainRef> (make (Object::Kind::keychain, pathName));
        return errSecSuccess;
    }
}

//==============================================================================
namespace FakeKeychain
{
    // Objects are left registered on purpose of lookup: references still held from before the
    // reset stay valid, and those not yet released go on counting in liveObjects.
    void reset()
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        auto& w = world();
        w.items.clear();
        w.locked = false;
        w.prompt = Prompt::unlocks;
        w.forced.clear();
        w.beforeAdd = nullptr;
        w.deleteFirstOnly = false;
        w.calls.clear();
        w.prompts = 0;
        w.loginCalls = 0;
        w.faults.clear();
    }

    // This is the live list, not a copy: items put in or altered through it are what the next call
    // sees.
    std::vector<Item>& items() { return world().items; }

    // The chosen answer holds for each prompt until lock or reset is called again.
    void lock (Prompt prompt)
    {
        world().locked = true;
        world().prompt = prompt;
    }

    bool isLocked() { return world().locked; }

    // Answers queue up: two given for the same kind of call go to its next two calls, in the order
    // they were given.
    void answerNext (Call call, OSStatus status) { world().forced[call].push_back (status); }

    void beforeNextAdd (std::function<void()> hook) { world().beforeAdd = std::move (hook); }

    // Unlike the add hook, this setting stays in force until it is changed or reset.
    void deleteOnlyFirstMatch (bool only) { world().deleteFirstOnly = only; }

    int calls (Call call) { return world().calls[call]; }

    int prompts() { return world().prompts; }

    int loginKeychainCalls() { return world().loginCalls; }

    std::vector<std::string> openedPaths() { return world().opened; }

    // Meant for comparing before and after: a rise is a reference that was not released. Constants
    // are left out because they never die, and keychain references so that one kept open does not
    // count as a leak.
    int liveObjects()
    {
        std::lock_guard<std::recursive_mutex> lock (world().mutex);
        int live = 0;

        for (const auto& object : world().objects)
            if (object->alive && ! object->immortal && object->kind != Object::Kind::keychain)
                ++live;

        return live;
    }

    // Returned as a copy in the order found, each entry beginning with the name of the call that
    // met the misuse.
    std::vector<std::string> faults() { return world().faults; }
}
