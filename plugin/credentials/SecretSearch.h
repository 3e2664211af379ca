#pragma once

#include "credentials/CredentialStore.h"

#include <utf8.h>

#include <cstring>
#include <string>
#include <vector>

/** How the answer of a credential-store search becomes a Result, apart from the calls
    that make it, so that a stand-in store in the tests goes through the same decisions.
    A store hands back matching items that may stay locked (a dismissed unlock prompt
    leaves them so without any error): an item that exists but cannot be opened is
    "unavailable", never "notFound". */
namespace CredentialStore
{
    struct SearchHit
    {
        bool locked = false;      // still locked after the store was asked to unlock it
        bool loaded = false;      // its secret came back
        std::string secret;       // the bytes, when loaded
        void* handle = nullptr;   // the store's own reference to the item, if any
    };

    /** The first hit that is open and holds well-formed text without zero bytes is the
        password. An item written by anything else, or locked, makes the answer unknown. So
        does a collection that stayed locked: some stores (KeePassXC) hide the items of a
        locked collection altogether, and their silence is no "none". */
    inline Result readFromHits (bool collectionOpen, const std::vector<SearchHit>& hits, juce::String& password)
    {
        bool unreadable = ! collectionOpen;

        for (const auto& hit : hits)
        {
            if (hit.locked || ! hit.loaded)
            {
                unreadable = true;
                continue;
            }

            const auto* bytes = hit.secret.data();
            const auto numBytes = hit.secret.size();

            if (std::memchr (bytes, 0, numBytes) != nullptr || ! utf8::is_valid (bytes, bytes + numBytes))
            {
                unreadable = true;
                continue;
            }

            password = juce::String::fromUTF8 (bytes, (int) numBytes);
            return Result::ok;
        }

        return unreadable ? Result::unavailable : Result::notFound;
    }

    /** Deletes every hit with deleteItem (hit -> bool). ok when every matching item went,
        notFound when there was none, unavailable when one is still there (locked, or its
        delete failed) or may hide in a locked collection: a reset must not report a
        password gone that comes back. */
    template <typename DeleteItem>
    Result removeHits (bool collectionOpen, const std::vector<SearchHit>& hits, DeleteItem&& deleteItem)
    {
        // A locked collection may hide the item: nothing found there is not "gone".
        if (hits.empty())
            return collectionOpen ? Result::notFound : Result::unavailable;

        bool allGone = true;

        for (const auto& hit : hits)
            if (hit.locked || ! deleteItem (hit))
                allGone = false;

        return allGone ? Result::ok : Result::unavailable;
    }
}
