#include "config/ConfigReader.h"
#include "protocol/ConfigLimits.h"
#include "protocol/LampProtocol.h"
#include "credentials/OldPasswords.h"
#include "credentials/PasswordKeeper.h"

namespace ConfigReader
{
    namespace
    {
        std::optional<juce::String> valueOf (const Source& source, const char* key)
        {
            return key == nullptr ? std::nullopt : source.valueOf (key);
        }

        // A lamp address is a plain IPv4 address of one host: the file may have been edited
        // by hand and a project may hold any text, and a name or a broadcast address must
        // never become a destination.
        void readAddress (LampConfig& config, const Source& source) TOLVO_REQUIRES (configLock)
        {
            const auto value = valueOf (source, source.keys.address);

            if (! value.has_value() || (value->isEmpty() && ! source.emptyAddressClears))
                return;

            if (value->isEmpty() || LampProtocol::isLampAddress (*value))
                config.espIp = *value;
            else
                config.addressRefusal = source.addressRefusal;
        }

        // The setup address gets the stored Wi-Fi password: only a host of a private or
        // link-local network may be named there, never a public or a broadcast address.
        void readSetupAddress (LampConfig& config, const Source& source) TOLVO_REQUIRES (configLock)
        {
            const auto value = valueOf (source, source.keys.setupAddress);

            if (! value.has_value())
                return;

            if (LampProtocol::isSetupAddress (*value))
            {
                config.setupIp = *value;
            }
            else
            {
                config.setupIp = LampProtocol::defaultSetupAddress;
                config.addressRefusal = source.setupAddressRefusal;
            }
        }

        // A password an earlier version left behind may be older than the stored one: it
        // is taken only as its own network's password, and goes to the credential store in
        // the background, only when the store holds none. Reading never waits for the store.
        OldPassword readOldPassword (const Source& source, const juce::String& networkBefore)
        {
            const auto old = valueOf (source, source.keys.oldPassword);

            if (! old.has_value())
                return {};

            const auto itsNetwork = valueOf (source, source.keys.ssid).value_or (juce::String());
            const auto inUse = source.itsNetworkIsInUse ? itsNetwork : networkBefore;

            if (OldPasswords::judge (*old, itsNetwork, inUse, source.networkWasReset) != OldPasswords::Verdict::adopt)
                return { OldPassword::Fate::refused, 0 };

            return { OldPassword::Fate::offered, PasswordKeeper::ofProcess().offerOld (*old) };
        }

        void readNumber (const Source& source, const char* key, UserSetting<int>& setting, int (*limit) (int))
        {
            if (const auto value = valueOf (source, key))
                setting.store (limit (value->getIntValue()));
        }

        void readPort (const Source& source, const char* key, int& port)
        {
            if (const auto value = valueOf (source, key))
                port = value->getIntValue();
        }
    }

    OldPassword read (LampConfig& config, const Source& source)
    {
        readAddress (config, source);
        readPort (source, source.keys.port, config.espPort);

        const auto networkBefore = config.wifiSsid;

        if (const auto ssid = valueOf (source, source.keys.ssid))
            config.wifiSsid = *ssid;

        const auto oldPassword = readOldPassword (source, networkBefore);

        readSetupAddress (config, source);
        readPort (source, source.keys.setupPort, config.setupPort);
        readNumber (source, source.keys.brightness, config.brightness, ConfigLimits::brightness);
        readNumber (source, source.keys.studio, config.studio, ConfigLimits::studio);
        readNumber (source, source.keys.lampMode, config.lampMode, ConfigLimits::lampMode);
        return oldPassword;
    }
}
