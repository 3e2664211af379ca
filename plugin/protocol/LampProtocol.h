#pragma once

// protocol/: the lamp's wire format and its fixed numbers (ports, limits, timings) as pure
// code: texts in, values out, no sockets and no clock. Whatever talks to a lamp builds and
// reads its datagrams here, so the tests feed it byte literals.

#include <juce_core/juce_core.h>

#include <optional>

/** The text protocol spoken with the lamp, as pure functions: no sockets, no clock.
    Texts in, values out; nothing here throws. */
namespace LampProtocol
{
    /** How many bytes of a datagram are read on each socket; the rest is discarded. */
    constexpr int maxReplyBytes = 127;
    constexpr int maxAnnouncementBytes = 63;

    /** Where a lamp announces itself, where it takes its settings, and its state ports:
        studio n listens on statePortBase + n (4300 to 4304). */
    constexpr int announcePort = 4211;
    constexpr int configPort = 4212;
    constexpr int statePortBase = 4299;
    constexpr int firstLampPort = statePortBase + 1;
    constexpr int lastLampPort = statePortBase + 5;

    /** The state port of a studio 1..5. */
    constexpr int statePortOf (int studio) noexcept { return statePortBase + studio; }

    /** "REC:0", "PLAY:1" or "REC:1" for the lamp states Off, Play and Rec (0, 1, 2). */
    juce::String stateText (int lampState);

    /** The Wi-Fi details datagram: "CFG:1\nSSID:<ssid>\nPASS:<password>". The SSID is
        trimmed, the password taken exactly as typed. */
    juce::String wifiDetailsText (const juce::String& ssid, const juce::String& password);

    /** The lamp's own settings, as set ("BRIGHT:60", "MODE:1", "STUDIO:3") and as asked
        ("BRIGHT?", "MODE?", "STUDIO?"). */
    enum class Setting
    {
        brightness,
        mode,
        studio
    };

    juce::String settingText (Setting setting, int value);
    juce::String queryText (Setting setting);

    /** "PING": the lamp answers with its address on the network ("TOLVO_IP:<address>"). */
    juce::String probeText();

    /** "RESET": the lamp forgets the studio's Wi-Fi and opens its setup network again. */
    juce::String resetText();

    /** Turns received bytes into text one byte per character (0x80..0xFF become
        U+0080..U+00FF), stopping at the first zero byte and after maxBytes bytes. */
    juce::String textFromDatagram (const void* data, int numBytes, int maxBytes);

    /** Reads a number the way atoi does: leading white space, an optional sign, then
        decimal digits up to the first other character; no digits give 0. */
    int readNumber (const juce::String& text);

    /** True for a dotted-quad IPv4 address such as "127.0.0.1" and nothing else: four
        decimal numbers 0..255 without leading zeros. */
    bool isIPv4Address (const juce::String& text);

    /** True for an address a lamp can stand at: a dotted quad (see isIPv4Address) that names
        one host. "This network" (0.x.x.x), multicast and the reserved block with the
        broadcast address (224.0.0.0 and up) are never a lamp: the sending socket may
        broadcast, and a datagram to them would reach every host on the network. */
    bool isLampAddress (const juce::String& text);

    /** Whether a loopback address (127.x.x.x) may be a lamp's. */
    enum class Loopback
    {
        refused,
        allowed
    };

    /** As above, with loopback allowed or not. The one-argument form allows it only in the
        developers' isolated network (LabNetwork): in a studio, a program on the same machine
        could claim to be the lamp. */
    bool isLampAddress (const juce::String& text, Loopback loopback);

    /** The lamp's default setup address, where it stands while it runs its own access point. */
    inline constexpr const char* defaultSetupAddress = "192.168.4.1";

    /** True for an address a project may name as the lamp's setup address: one host of a
        private range (10/8, 172.16/12, 192.168/16) or link-local (169.254/16), never a
        network's first or last address of a /24 (its broadcast, on most studio networks).
        The Wi-Fi password may go there: a public or broadcast address must never get it. */
    bool isSetupAddress (const juce::String& text, Loopback loopback);

    /** As above, with loopback allowed as isLampAddress (text) allows it. */
    bool isSetupAddress (const juce::String& text);

    /** True when the address is empty once white space is trimmed. */
    inline bool isBlankAddress (const juce::String& address) { return address.trim().isEmpty(); }

    struct Reply
    {
        enum class Kind
        {
            None,
            CfgOk,    // text: what followed the prefix, trimmed
            LampIp,   // text: the lamp's address
            Brightness,
            Studio,
            Mode,
            CfgErr   // text: what followed the prefix, trimmed
        };

        Kind kind = Kind::None;
        juce::String text;
        int number = 0;
    };

    /** Parses a datagram that arrived on the sending socket (trimmed first). */
    Reply parseReply (const juce::String& datagramText);

    struct Announcement
    {
        juce::String address;
        int studio = 1;
    };

    /** Parses a datagram that arrived on the announcement port (not trimmed first).
        Nothing when it is not an announcement or names no usable address. */
    std::optional<Announcement> parseAnnouncement (const juce::String& datagramText);
}
