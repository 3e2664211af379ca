#include "protocol/LampProtocol.h"

#include <gtest/gtest.h>

using LampProtocol::Reply;

TEST (Protocol, StateTextsAndWifiDetails)
{
    EXPECT_EQ (LampProtocol::stateText (0), "REC:0");
    EXPECT_EQ (LampProtocol::stateText (1), "PLAY:1");
    EXPECT_EQ (LampProtocol::stateText (2), "REC:1");

    // The SSID is trimmed, the password travels exactly as typed, "\n" is one 0x0A byte.
    const auto text = LampProtocol::wifiDetailsText ("  Studio A ", juce::String::fromUTF8 (" p\xc3\xa4ss "));
    EXPECT_EQ (text, juce::String::fromUTF8 ("CFG:1\nSSID:Studio A\nPASS: p\xc3\xa4ss "));
    EXPECT_EQ (std::string (text.toRawUTF8()), std::string ("CFG:1\x0aSSID:Studio A\x0aPASS: p\xc3\xa4ss "));
}

// Every text the plug-in sends to the configuration port, as the lamp reads it.
TEST (Protocol, ConfigurationTexts)
{
    using LampProtocol::Setting;

    const std::pair<juce::String, const char*> rows[] = {
        { LampProtocol::settingText (Setting::brightness, 60), "BRIGHT:60" },
        { LampProtocol::settingText (Setting::brightness, 5), "BRIGHT:5" },
        { LampProtocol::settingText (Setting::mode, 1), "MODE:1" },
        { LampProtocol::settingText (Setting::studio, 3), "STUDIO:3" },
        { LampProtocol::settingText (Setting::studio, 0), "STUDIO:0" },
        { LampProtocol::queryText (Setting::brightness), "BRIGHT?" },
        { LampProtocol::queryText (Setting::mode), "MODE?" },
        { LampProtocol::queryText (Setting::studio), "STUDIO?" },
        { LampProtocol::probeText(), "PING" },
        { LampProtocol::resetText(), "RESET" },
    };

    for (const auto& [text, expected] : rows)
        EXPECT_EQ (text, expected);
}

TEST (Protocol, DatagramBytesBecomeText)
{
    struct Case
    {
        std::string bytes;
        int maxBytes;
        juce::String expected;
    };

    const std::string twoHundred (200, 'A');

    const Case cases[] = {
        { "CFG:OK", 127, "CFG:OK" },
        { std::string ("REC\0:1", 6), 127, "REC" },   // stops at the first zero byte
        { std::string ("\0TOLVO_IP:1.2.3.4", 17), 127, "" },
        { twoHundred, 127, juce::String (twoHundred.substr (0, 127)) },   // only 127 bytes are read
        { twoHundred, 63, juce::String (twoHundred.substr (0, 63)) },
        { "\xe9\xff", 127, juce::String::charToString (0xe9) + juce::String::charToString (0xff) },
        { "", 127, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LampProtocol::textFromDatagram (c.bytes.data(), (int) c.bytes.size(), c.maxBytes), c.expected)
            << "bytes: " << c.bytes.size();
}

TEST (Protocol, NumbersAreReadLikeAtoi)
{
    const std::pair<const char*, int> cases[] = {
        { "42", 42 },
        { "  7", 7 },
        { "-3", -3 },
        { "+9", 9 },
        { "12abc", 12 },
        { "abc", 0 },
        { "", 0 },
        { "- 4", 0 },
        { "007", 7 },
        { "99999999999999999999", std::numeric_limits<int>::max() },
        { "-99999999999999999999", std::numeric_limits<int>::min() },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (LampProtocol::readNumber (text), expected) << "'" << text << "'";
}

TEST (Protocol, OnlyDottedQuadsAreAddresses)
{
    const std::pair<const char*, bool> cases[] = {
        { "192.168.1.20", true },
        { "10.0.0.1", true },
        { "255.255.255.255", true },
        { "256.1.1.1", false },
        { "1.2.3", false },
        { "1.2.3.4.5", false },
        { "lamp.local", false },
        { "", false },
        { "1..2.3", false },
        { " 1.2.3.4", false },
        { "1.2.3.4a", false },
        { "1234.1.1.1", false },
        // Leading zeros: octal to the resolver (010 is 8), or not a number to it at all (09).
        { "010.0.0.1", false },
        { "09.1.1.1", false },
        { "1.2.3.04", false },
        { "00.0.0.0", false },
        { "0.0.0.0", true },
        { "100.200.10.0", true },
        // What other readers of addresses take: a sign, hex, white space, dots at the ends.
        { "+1.2.3.4", false },
        { "1.2.3.-4", false },
        { "0x7f.0.0.1", false },
        { "1.2.3.4 ", false },
        { "1.2.3.4\n", false },
        { "1.2.3.4.", false },
        { ".1.2.3.4", false },
        { "1.2.3.255", true },
        { "1.2.3.256", false },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (LampProtocol::isIPv4Address (text), expected) << "'" << text << "'";
}

TEST (Protocol, OnlyOneHostIsALamp)
{
    // A lamp is one host: not "this network", not a multicast group, not the reserved block
    // with the broadcast address, and nothing a dotted quad is not.
    const std::pair<const char*, bool> cases[] = {
        { "192.168.4.1", true },
        { "127.0.0.1", true },
        { "1.0.0.0", true },
        { "223.255.255.255", true },
        { "0.0.0.0", false },
        { "0.1.2.3", false },
        { "224.0.0.1", false },
        { "239.255.255.250", false },
        { "240.0.0.1", false },
        { "255.255.255.255", false },
        { "lamp.local", false },
        { "", false },
        { "010.0.0.1", false },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (LampProtocol::isLampAddress (text), expected) << "'" << text << "'";

    // Neither an announcement nor a probe answer can name anything else.
    EXPECT_FALSE (LampProtocol::parseAnnouncement ("TOLVO_IP:255.255.255.255 STUDIO:1").has_value());
    EXPECT_EQ (LampProtocol::parseReply ("TOLVO_IP:224.0.0.251").text, "");
}

TEST (Protocol, LoopbackIsALampOnlyInTheTestNetworkAndASetupAddressIsPrivate)
{
    using L = LampProtocol::Loopback;

    // Outside the developers' isolated network, a program on the same machine could claim
    // to be the lamp from 127.0.0.1.
    EXPECT_FALSE (LampProtocol::isLampAddress ("127.0.0.1", L::refused));
    EXPECT_TRUE (LampProtocol::isLampAddress ("127.0.0.1", L::allowed));
    EXPECT_TRUE (LampProtocol::isLampAddress ("192.168.4.1", L::refused));

    struct Case
    {
        const char* text;
        bool studio, lab;   // a setup address with loopback refused, and allowed
    };

    const Case cases[] = {
        { "192.168.4.1", true, true },
        { "10.0.4.7", true, true },
        { "172.16.0.1", true, true },
        { "172.31.255.254", true, true },
        { "169.254.10.20", true, true },
        { "127.0.0.7", false, true },
        { "172.15.0.1", false, false },
        { "172.32.0.1", false, false },
        { "203.0.113.5", false, false },
        { "8.8.8.8", false, false },
        { "192.169.0.1", false, false },
        { "192.168.1.255", false, false },   // a /24's broadcast
        { "10.0.0.0", false, false },
        { "255.255.255.255", false, false },
        { "224.0.0.1", false, false },
        { "0.0.0.0", false, false },
        { "010.0.0.1", false, false },
        { "", false, false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (LampProtocol::isSetupAddress (c.text, L::refused), c.studio) << c.text;
        EXPECT_EQ (LampProtocol::isSetupAddress (c.text, L::allowed), c.lab) << c.text;
    }
}

TEST (Protocol, RepliesOnTheSendingSocket)
{
    struct Case
    {
        const char* text;
        Reply::Kind kind;
        juce::String value;
        int number;
    };

    const Case cases[] = {
        { "CFG:OK", Reply::Kind::CfgOk, "", 0 },
        { "  CFG:OK  ", Reply::Kind::CfgOk, "", 0 },   // trimmed first
        { "CFG:OK joined StudioNet ", Reply::Kind::CfgOk, "joined StudioNet", 0 },
        { "TOLVO_IP:192.168.1.20", Reply::Kind::LampIp, "192.168.1.20", 0 },
        { "TOLVO_IP: 192.168.1.20 STUDIO:3", Reply::Kind::LampIp, "192.168.1.20", 0 },
        { "TOLVO_IP:", Reply::Kind::LampIp, "", 0 },                   // no address: nothing to connect to
        { "TOLVO_IP:evil.example.com", Reply::Kind::LampIp, "", 0 },   // host names are never taken
        { "BRIGHT:OK 40", Reply::Kind::Brightness, "", 40 },
        { "BRIGHT:OK250", Reply::Kind::Brightness, "", 250 },
        { "STUDIO:OK3", Reply::Kind::Studio, "", 3 },
        { "MODE:OK1", Reply::Kind::Mode, "", 1 },
        { "MODE:OK", Reply::Kind::Mode, "", 0 },   // no number reads as 0
        { "CFG:ERR", Reply::Kind::CfgErr, "", 0 },
        { "CFG:ERR wrong password", Reply::Kind::CfgErr, "wrong password", 0 },
        { "cfg:ok", Reply::Kind::None, "", 0 },   // case-sensitive
        { "PING", Reply::Kind::None, "", 0 },
        { "", Reply::Kind::None, "", 0 },
        { "xCFG:OK", Reply::Kind::None, "", 0 },   // prefix must be at the start
    };

    for (const auto& c : cases)
    {
        const auto reply = LampProtocol::parseReply (c.text);
        EXPECT_EQ (reply.kind, c.kind) << "'" << c.text << "'";
        EXPECT_EQ (reply.text, c.value) << "'" << c.text << "'";
        EXPECT_EQ (reply.number, c.number) << "'" << c.text << "'";
    }
}

TEST (Protocol, AnnouncementsOnTheListeningSocket)
{
    struct Case
    {
        const char* text;
        bool recognised;
        juce::String address;
        int studio;
    };

    const Case cases[] = {
        { "TOLVO_IP:192.168.1.20 STUDIO:4", true, "192.168.1.20", 4 },
        { "TOLVO_IP:192.168.1.20", true, "192.168.1.20", 1 },   // no studio part means studio 1
        { "TOLVO_IP:192.168.1.20 STUDIO:x", true, "192.168.1.20", 0 },
        { " TOLVO_IP:192.168.1.20", false, "", 0 },   // not trimmed on this socket
        { "TOLVO_IP:", false, "", 0 },
        { "TOLVO_IP:lamp.local STUDIO:1", false, "", 0 },
        { "CFG:OK", false, "", 0 },
    };

    for (const auto& c : cases)
    {
        const auto announcement = LampProtocol::parseAnnouncement (c.text);
        ASSERT_EQ (announcement.has_value(), c.recognised) << "'" << c.text << "'";

        if (announcement)
        {
            EXPECT_EQ (announcement->address, c.address);
            EXPECT_EQ (announcement->studio, c.studio);
        }
    }
}
