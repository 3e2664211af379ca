// Secret Service (GNOME Keyring, KWallet) through libsecret.
#include "CredentialStore.h"

#include <libsecret/secret.h>

namespace CredentialStore
{
namespace
{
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

    Result failed (GError* error)
    {
        g_error_free (error);
        return Result::unavailable;
    }
}

Result store (const juce::String& password)
{
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync (&schema(), SECRET_COLLECTION_DEFAULT,
                                                    "Tolvo Recording Light Wi-Fi password",
                                                    password.toRawUTF8(), nullptr, &error,
                                                    "service", serviceName,
                                                    "account", accountName,
                                                    nullptr);
    if (error != nullptr)
        return failed (error);

    return ok ? Result::ok : Result::unavailable;
}

Result read (juce::String& password)
{
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync (&schema(), nullptr, &error,
                                                "service", serviceName,
                                                "account", accountName,
                                                nullptr);
    if (error != nullptr)
        return failed (error);

    if (found == nullptr)
        return Result::notFound;

    password = juce::String::fromUTF8 (found);
    secret_password_free (found);
    return Result::ok;
}

Result remove()
{
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync (&schema(), nullptr, &error,
                                                         "service", serviceName,
                                                         "account", accountName,
                                                         nullptr);
    if (error != nullptr)
        return failed (error);

    return removed ? Result::ok : Result::notFound;
}
} // namespace CredentialStore
