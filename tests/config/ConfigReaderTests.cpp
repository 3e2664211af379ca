// The one reader of the lamp configuration, fed by a source of its own here: the address
// checks, the limits and what becomes of an old password, whatever the keys are called.

#include "config/ConfigReader.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
    using Fate = ConfigReader::OldPassword::Fate;
    using Texts = std::map<std::string, juce::String>;

    // Builds a source over a plain map, so a case lists just the keys it holds. The password flags
    // stay at their defaults, and a test that needs them sets them on the returned source.
    ConfigReader::Source sourceOf (const Texts& texts, bool emptyAddressClears)
    {
        ConfigReader::Source source;
        // Filled by position: the order must follow the members of the keys struct, or a text
        // lands in the wrong setting.
        source.keys = { "a", "p", "n", "pw", "sa", "sp", "b", "s", "m" };
        source.valueOf = [texts] (const char* key) -> std::optional<juce::String>
        {
            const auto it = texts.find (key);
            return it == texts.end() ? std::nullopt : std::optional<juce::String> (it->second);
        };
        source.emptyAddressClears = emptyAddressClears;
        // Two different texts, so a case can tell which of the two address checks refused.
        source.addressRefusal = "address refused";
        source.setupAddressRefusal = "setup address refused";
        return source;
    }
}

// Every case starts from the same configuration and compares both addresses, the refusal and the
// three numbers, so a text that also changes a setting it should not touch fails too.
TEST (ConfigReader, AddressesAreCheckedAndNumbersLimited)
{
    struct Case
    {
        const char* name;
        Texts texts;
        bool emptyAddressClears;
        const char* address;
        const char* setupAddress;
        const char* refusal;
        // Limits differ by setting: brightness 3 becomes 5 and 250 becomes 100; studio -2 becomes
        // 1 and 9 becomes 5, but 0 is kept; lamp mode 7 becomes 0, not the nearest valid value 1.
        int brightness, studio, lampMode;
    };

    // The configuration before the read: address 10.0.4.7, setup 10.0.9.9, 60, studio 3, mode 1.
    const Case cases[] = {
        { "nothing held changes nothing", {}, true, "10.0.4.7", "10.0.9.9", "", 60, 3, 1 },
        { "a lamp's address is taken", { { "a", "192.168.1.20" } }, false, "192.168.1.20", "10.0.9.9", "", 60, 3, 1 },
        { "a name is refused", { { "a", "lamp.local" } }, true, "10.0.4.7", "10.0.9.9", "address refused", 60, 3, 1 },
        { "a broadcast address is refused", { { "a", "255.255.255.255" } }, false, "10.0.4.7", "10.0.9.9", "address refused", 60, 3, 1 },
        { "an empty address clears where the source says so", { { "a", "" } }, true, "", "10.0.9.9", "", 60, 3, 1 },
        { "an empty address leaves the one held elsewhere", { { "a", "" } }, false, "10.0.4.7", "10.0.9.9", "", 60, 3, 1 },
        { "a private setup address is taken", { { "sa", "10.1.2.3" } }, true, "10.0.4.7", "10.1.2.3", "", 60, 3, 1 },
        { "a public setup address falls back to the lamp's own", { { "sa", "8.8.8.8" } }, true, "10.0.4.7", "192.168.4.1", "setup address refused", 60, 3, 1 },
        { "the later refusal is the one shown", { { "a", "x" }, { "sa", "8.8.8.8" } }, true, "10.0.4.7", "192.168.4.1", "setup address refused", 60, 3, 1 },
        { "numbers under the limits", { { "b", "3" }, { "s", "-2" }, { "m", "-1" } }, true, "10.0.4.7", "10.0.9.9", "", 5, 1, 0 },
        { "numbers over the limits", { { "b", "250" }, { "s", "9" }, { "m", "7" } }, true, "10.0.4.7", "10.0.9.9", "", 100, 5, 0 },
        { "all studios at once", { { "s", "0" }, { "b", "100" }, { "m", "1" } }, true, "10.0.4.7", "10.0.9.9", "", 100, 0, 1 },
        { "a text that is no number reads as 0 (all studios)", { { "b", "bright" }, { "s", "x" }, { "m", "on" } }, true, "10.0.4.7", "10.0.9.9", "", 5, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const GuardLock::Held held (configLock);
        // New in each round, so a refusal from one case cannot show up in the next.
        LampConfig config;
        config.espIp = "10.0.4.7";
        config.setupIp = "10.0.9.9";
        config.brightness = 60;
        config.studio = 3;
        config.lampMode = 1;

        const auto old = ConfigReader::read (config, sourceOf (c.texts, c.emptyAddressClears));

        // No case here holds "pw", so there is no old password to judge.
        EXPECT_EQ (old.fate, Fate::none);
        EXPECT_EQ (config.espIp, c.address);
        EXPECT_EQ (config.setupIp, c.setupAddress);
        EXPECT_EQ (config.addressRefusal, c.refusal);
        EXPECT_EQ (config.brightness.load(), c.brightness);
        EXPECT_EQ (config.studio.load(), c.studio);
        EXPECT_EQ (config.lampMode.load(), c.lampMode);
    }
}

TEST (ConfigReader, OnlyTheKeysASourceNamesAreRead)
{
    // A source that answers every key: those it does not name must not be taken.
    ConfigReader::Source source;
    // The only key named. The source would answer for the others as well, so leaving them out is
    // up to the reader.
    source.keys.ssid = "n";
    source.valueOf = [] (const char*) -> std::optional<juce::String>
    {
        return juce::String ("1");
    };

    const GuardLock::Held held (configLock);
    LampConfig config;
    // Ports other than 1, so that taking the source's answer would show.
    config.espPort = 4303;
    config.setupPort = 5000;
    ConfigReader::read (config, source);

    EXPECT_EQ (config.wifiSsid, "1");
    EXPECT_EQ (config.espIp, "");
    EXPECT_EQ (config.espPort, 4303);
    EXPECT_EQ (config.setupPort, 5000);
    // The default. Had "1" been read, the lower limit would have made it 5.
    EXPECT_EQ (config.brightness.load(), 100);
}

TEST (ConfigReader, AnOldPasswordIsRefusedWithoutAStoreCall)
{
    // Each of these is refused before the credential store is asked: no ticket comes back.
    struct Case
    {
        const char* name;
        Texts texts;
        bool itsNetworkIsInUse;
        bool networkWasReset;
        Fate fate;
    };

    // Each refused case leaves one reason to refuse: the second has only the network not in use,
    // the third only the reset, the fourth only the empty text.
    const Case cases[] = {
        { "none held", { { "n", "Studio" } }, false, false, Fate::none },
        { "saved with another network than the one in use", { { "n", "Cafe" }, { "pw", "secret" } }, false, false, Fate::refused },
        { "after a factory reset", { { "n", "Studio" }, { "pw", "secret" } }, true, true, Fate::refused },
        { "empty", { { "n", "Studio" }, { "pw", "" } }, true, false, Fate::refused },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto source = sourceOf (c.texts, true);
        source.itsNetworkIsInUse = c.itsNetworkIsInUse;
        source.networkWasReset = c.networkWasReset;

        const GuardLock::Held held (configLock);
        LampConfig config;
        config.wifiSsid = "Studio";

        const auto old = ConfigReader::read (config, source);
        EXPECT_EQ (old.fate, c.fate);
        EXPECT_EQ (old.ticket, 0u);
        // The network name is taken even when its password is refused: "Cafe" replaces "Studio".
        // Every case must hold "n", since at() throws without it.
        EXPECT_EQ (config.wifiSsid, c.texts.at ("n"));
    }
}
