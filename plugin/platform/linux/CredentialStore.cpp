// Secret Service (GNOME Keyring, KWallet) through libsecret.
#include "credentials/CredentialStore.h"
#include "credentials/SecretSearch.h"

#include <libsecret/secret.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace CredentialStore
{
    namespace
    {
        // The one schema behind both storing and searching, so a search looks for what store()
        // wrote. With SECRET_SCHEMA_NONE its name is matched along with the attributes: after a
        // change of the name or of an attribute key, passwords already stored would no longer be
        // found.
        const SecretSchema& schema()
        {
            static const SecretSchema s {
                "com.korbelin.TolvoRecordingLight.Password",
                SECRET_SCHEMA_NONE,
                {
                    { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
                    { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
                    { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
                },
                0,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                nullptr
            };
            return s;
        }

        // Takes ownership of the error, which must not be null, and frees it. The cause is
        // dropped: a cancelled call, a refused prompt and a missing service all come back as
        // unavailable.
        Result failed (GError* error)
        {
            g_error_free (error);
            return Result::unavailable;
        }

        // Runs blocking libsecret calls on the caller's thread, while cancel() may come from
        // another. There is one inFlight slot, so store(), read() and remove() must not overlap: a
        // second call would overwrite the first one's cancellable, and the first to finish would
        // clear the slot for both.
        class SecretService final : public Backend
        {
        public:
            Result store (const juce::String& password) override
            {
                Call call (*this);
                GError* error = nullptr;
                // The attributes are name and value pairs closed by nullptr, and they must match
                // the schema's. libsecret updates an item that already has the same attributes, so
                // storing again replaces the password.
                const gboolean ok = secret_password_store_sync (&schema(), SECRET_COLLECTION_DEFAULT,
                                                                "Tolvo Recording Light Wi-Fi password",
                                                                password.toRawUTF8(), call.cancellable, &error,
                                                                "service", serviceName,
                                                                "account", accountName,
                                                                nullptr);
                if (error != nullptr)
                    return failed (error);

                // Without an error, FALSE still means that nothing was stored.
                return ok ? Result::ok : Result::unavailable;
            }

            Result read (juce::String& password) override
            {
                // Registered before the collection is opened, so that cancel() also ends a wait at
                // the unlock prompt. A cancellable stays cancelled: the search that follows then
                // fails too, and the result is unavailable, not "no password".
                Call call (*this);
                GError* error = nullptr;

                // Some stores hide a locked collection's items from a search: the collection
                // is opened first, and only an open one's silence means "no password".
                const bool collectionOpen = openDefaultCollection (call.cancellable);

                // A plain lookup answers a locked item with nothing and no error, which would
                // read as "no password": search, asking the store to unlock, and look at what
                // stays locked.
                auto* items = search (SecretSearchFlags (SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                      call.cancellable, &error);
                if (error != nullptr)
                    return failed (error);

                const auto hits = hitsOf (items, true);
                const auto result = readFromHits (collectionOpen, hits, password);
                wipe (hits);
                // The hits point into these items without holding references, so the list is
                // released only after they have been judged.
                g_list_free_full (items, g_object_unref);
                return result;
            }

            Result remove() override
            {
                Call call (*this);
                GError* error = nullptr;

                // A plain clear skips locked items and says "nothing removed": unlock them
                // first, then delete each one, and report one that stays.
                const bool collectionOpen = openDefaultCollection (call.cancellable);
                auto* items = search (SecretSearchFlags (SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), call.cancellable, &error);
                if (error != nullptr)
                    return failed (error);

                // No secrets are copied: deleting needs only each item's handle and whether it is
                // still locked.
                const auto hits = hitsOf (items, false);
                const auto result = removeHits (collectionOpen, hits, [&call] (const SearchHit& hit)
                                                {
                                                    // Each deletion has an error of its own, freed here,
                                                    // so one item's failure is reported as false for
                                                    // that hit alone and leaves the search's error
                                                    // variable untouched.
                                                    GError* deleteError = nullptr;
                                                    const bool deleted = secret_item_delete_sync (static_cast<SecretItem*> (hit.handle),
                                                                                                  call.cancellable, &deleteError)
                                                        != FALSE;
                                                    if (deleteError != nullptr)
                                                        g_error_free (deleteError);

                                                    return deleted && deleteError == nullptr;
                                                });

                g_list_free_full (items, g_object_unref);
                return result;
            }

            // Ends the call in progress, which then returns with an error. With none in progress
            // it does nothing, and the request is not kept: the next call starts with a fresh
            // cancellable.
            void cancel() override
            {
                // Held across the cancelling, so that ~Call() cannot release the cancellable
                // between the null check and its use.
                const std::lock_guard<std::mutex> lock (mutex);

                if (inFlight != nullptr)
                    g_cancellable_cancel (inFlight);
            }

        private:
            // The collection the item is stored in, unlocked if it is locked (the store may
            // prompt). True when it is open, or there is none (nothing can hide in it);
            // false when it stayed locked or the store could not be asked.
            static bool openDefaultCollection (GCancellable* cancellable)
            {
                GError* error = nullptr;
                auto* service = secret_service_get_sync (SECRET_SERVICE_NONE, cancellable, &error);

                if (error != nullptr)
                {
                    g_error_free (error);
                    return false;
                }

                // No collection and no error means that the default alias points to nothing; open
                // then stays true.
                auto* collection = secret_collection_for_alias_sync (service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                                     cancellable, &error);
                bool open = error == nullptr;

                if (error != nullptr)
                    g_error_free (error);

                if (collection != nullptr && secret_collection_get_locked (collection))
                {
                    // The list only borrows the collection: g_list_free() below releases the
                    // list's node, and the reference itself goes at the end.
                    GList* objects = g_list_append (nullptr, collection);
                    GError* unlockError = nullptr;
                    // The call returns how many objects it unlocked: 1 for this collection makes
                    // open true, 0 (a dismissed prompt, say) turns the earlier true into false.
                    open = secret_service_unlock_sync (service, objects, cancellable, nullptr, &unlockError) > 0
                        && unlockError == nullptr;
                    g_list_free (objects);

                    if (unlockError != nullptr)
                        g_error_free (unlockError);
                }

                if (collection != nullptr)
                    g_object_unref (collection);

                g_object_unref (service);
                return open;
            }

            // The caller owns the returned list and a reference to each item in it, and frees both
            // with g_list_free_full(). On failure the error is set, and the callers return before
            // they touch the list.
            static GList* search (SecretSearchFlags flags, GCancellable* cancellable, GError** error)
            {
                GHashTable* attributes = secret_attributes_build (&schema(),
                                                                  "service", serviceName,
                                                                  "account", accountName,
                                                                  nullptr);
                auto* items = secret_service_search_sync (nullptr, &schema(), attributes, flags, cancellable, error);
                g_hash_table_unref (attributes);
                return items;
            }

            // Makes one hit per item, in the list's order, and gives an empty vector for an empty
            // list. Locked items are kept as hits too, so that the caller can tell "locked" from
            // "not there".
            static std::vector<SearchHit> hitsOf (GList* items, bool withSecrets)
            {
                std::vector<SearchHit> hits;

                for (auto* node = items; node != nullptr; node = node->next)
                {
                    auto* item = static_cast<SecretItem*> (node->data);
                    SearchHit hit;
                    hit.handle = item;
                    hit.locked = secret_item_get_locked (item) != FALSE;

                    if (withSecrets && ! hit.locked)
                    {
                        // Null when the secret was not loaded; otherwise a new reference, released
                        // below once the bytes are copied.
                        if (auto* value = secret_item_get_secret (item))
                        {
                            gsize length = 0;
                            const auto* bytes = secret_value_get (value, &length);
                            // Tells an empty password, loaded with length 0, from a secret that
                            // could not be fetched.
                            hit.loaded = bytes != nullptr;

                            if (bytes != nullptr)
                                hit.secret.assign (bytes, length);

                            secret_value_unref (value);
                        }
                    }

                    hits.push_back (std::move (hit));
                }

                return hits;
            }

            // The copies of the secret do not outlive the call.
            static void wipe (const std::vector<SearchHit>& hits)
            {
                for (auto& hit : hits)
                    if (! hit.secret.empty())
                        std::memset (const_cast<char*> (hit.secret.data()), 0, hit.secret.size());
            }

            // A cancellable for the one call in progress, so that cancel() reaches that call only.
            struct Call
            {
                explicit Call (SecretService& s) : service (s), cancellable (g_cancellable_new())
                {
                    const std::lock_guard<std::mutex> lock (service.mutex);
                    service.inFlight = cancellable;
                }

                // The slot is cleared under the lock first and the reference dropped after it, so
                // cancel() sees either a live cancellable or null.
                ~Call()
                {
                    {
                        const std::lock_guard<std::mutex> lock (service.mutex);
                        service.inFlight = nullptr;
                    }

                    g_object_unref (cancellable);
                }

                SecretService& service;
                GCancellable* cancellable;
            };

            // Guards inFlight alone and is not held during a libsecret call; otherwise cancel()
            // would wait for the very call it is meant to end.
            std::mutex mutex;
            // Borrowed from the current Call, which owns the reference; null between calls.
            GCancellable* inFlight = nullptr;
        };
    }

    // Hands out the same object each time, so a cancel() made through it from another thread finds
    // the inFlight of the call it is to stop.
    Backend& platform()
    {
        // Never destroyed: the keeper's thread may still be inside a call at exit.
        static SecretService* service = new SecretService();
        return *service;
    }
}   // namespace CredentialStore
