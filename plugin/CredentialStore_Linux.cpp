// Secret Service (GNOME Keyring, KWallet) through libsecret.
#include "CredentialStore.h"
#include "SafeXml.h"

#include <libsecret/secret.h>

#include <cstring>
#include <mutex>

namespace CredentialStore
{
namespace
{
    // Built once on first use and shared by store, read and remove, so that all three match the
    // same item. With SECRET_SCHEMA_NONE the schema name takes part in the match as well: changing
    // it or an attribute name would leave passwords already stored out of reach.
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
            0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
        };
        return s;
    }

    // Takes ownership of the error, which must not be null, and frees it. A cancelled call also
    // ends here, so callers see it as unavailable.
    Result failed (GError* error)
    {
        g_error_free (error);
        return Result::unavailable;
    }

    // Holds one cancellable slot, so calls must not overlap: a second call would replace the first
    // one's cancellable, and whichever ended first would clear the slot for both.
    class SecretService final : public Backend
    {
    public:
        Result store (const juce::String& password) override
        {
            Call call (*this);
            GError* error = nullptr;
            // The attributes are name and value pairs that end at the nullptr. An item with the
            // same pairs is overwritten, not duplicated.
            const gboolean ok = secret_password_store_sync (&schema(), SECRET_COLLECTION_DEFAULT,
                                                            "Tolvo Recording Light Wi-Fi password",
                                                            password.toRawUTF8(), call.cancellable, &error,
                                                            "service", serviceName,
                                                            "account", accountName,
                                                            nullptr);
            if (error != nullptr)
                return failed (error);

            return ok ? Result::ok : Result::unavailable;
        }

        Result read (juce::String& password) override
        {
            Call call (*this);
            GError* error = nullptr;
            gchar* found = secret_password_lookup_sync (&schema(), call.cancellable, &error,
                                                        "service", serviceName,
                                                        "account", accountName,
                                                        nullptr);
            // Checked before the null test below, since a failed lookup returns null too and would
            // otherwise pass for notFound.
            if (error != nullptr)
                return failed (error);

            if (found == nullptr)
                return Result::notFound;

            // The item may have been written by anything: take only well-formed text.
            const auto numBytes = std::strlen (found);
            const bool wellFormed = SafeXml::isWellFormedUtf8 (found, numBytes);

            if (wellFormed)
                password = juce::String::fromUTF8 (found, (int) numBytes);

            // Frees libsecret's buffer on both paths, and only after the text has been copied out
            // of it.
            secret_password_free (found);
            return wellFormed ? Result::ok : Result::unavailable;
        }

        Result remove() override
        {
            Call call (*this);
            GError* error = nullptr;
            const gboolean removed = secret_password_clear_sync (&schema(), call.cancellable, &error,
                                                                 "service", serviceName,
                                                                 "account", accountName,
                                                                 nullptr);
            // Without an error, false means that no item matched.
            if (error != nullptr)
                return failed (error);

            return removed ? Result::ok : Result::notFound;
        }

        void cancel() override
        {
            // Held through the cancel, so that ~Call() cannot release the object between the null
            // test and its use.
            const std::lock_guard<std::mutex> lock (mutex);

            if (inFlight != nullptr)
                g_cancellable_cancel (inFlight);
        }

    private:
        // A cancellable for the one call in progress, so that cancel() reaches that call only.
        struct Call
        {
            explicit Call (SecretService& s) : service (s), cancellable (g_cancellable_new())
            {
                const std::lock_guard<std::mutex> lock (service.mutex);
                service.inFlight = cancellable;
            }

            // Clears the slot under the lock before dropping the reference, so cancel() never
            // finds a released object.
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

        std::mutex mutex;
        // Borrowed from the current Call, which owns the reference; null between calls, when
        // cancel() does nothing. Guarded by mutex.
        GCancellable* inFlight = nullptr;
    };
}

Backend& platform()
{
    static SecretService service;
    return service;
}
} // namespace CredentialStore
