// Every datagram a socket can hand the plug-in, through the protocol's pure functions.
#include "FuzzSupport.h"
#include "protocol/LampProtocol.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace
{
    using LampProtocol::Reply;

    // Four decimal numbers 0..255 of one to three digits joined by single dots, and
    // nothing else. Written without the framework, so it checks isIPv4Address rather
    // than repeating it.
    bool isDottedQuad (const juce::String& text)
    {
        const auto s = text.toStdString();
        size_t i = 0;

        for (int part = 1;; ++part)
        {
            int value = 0;
            size_t digits = 0;
            const size_t first = i;

            while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits <= 3)
            {
                value = value * 10 + (s[i++] - '0');
                ++digits;
            }

            if (digits == 0 || digits > 3 || value > 255)
                return false;

            // Plain decimal only: a resolver reads "010" as octal.
            if (digits > 1 && s[first] == '0')
                return false;

            if (i == s.size())
                return part == 4;

            if (s[i] != '.' || part == 4)
                return false;

            ++i;
        }
    }

    // atoi on the text's bytes, held to the range of an int (what readNumber promises).
    int atoiHeldToInt (const juce::String& text)
    {
        const auto value = std::strtoll (text.toRawUTF8(), nullptr, 10);
        return (int) std::clamp<long long> (value, INT_MIN, INT_MAX);
    }

    juce::String describe (const Reply& r)
    {
        return "kind=" + juce::String ((int) r.kind) + " text='" + r.text + "' number=" + juce::String (r.number);
    }

    void checkText (const std::uint8_t* data, size_t size, int maxBytes)
    {
        const auto text = LampProtocol::textFromDatagram (data, (int) size, maxBytes);

        // One character per byte, up to the first zero byte and never past the limit.
        const auto limit = std::min<size_t> (size, (size_t) maxBytes);
        const auto zero = std::find (data, data + limit, 0);
        const auto expectedLength = (int) (zero - data);

        FUZZ_CHECK (text.length() == expectedLength, "length " + juce::String (text.length()) + ", limit " + juce::String (maxBytes));
        FUZZ_CHECK (text.length() <= maxBytes, text);

        for (int i = 0; i < expectedLength; ++i)
            FUZZ_CHECK (text[i] == (juce::juce_wchar) data[i], "at " + juce::String (i));

        // A reply is read the same with or without the white space around it.
        const auto reply = LampProtocol::parseReply (text);
        const auto trimmed = LampProtocol::parseReply (text.trim());
        FUZZ_CHECK (reply.kind == trimmed.kind && reply.text == trimmed.text && reply.number == trimmed.number,
                    describe (reply) + " vs trimmed " + describe (trimmed));

        switch (reply.kind)
        {
            case Reply::Kind::None:
                FUZZ_CHECK (reply.text.isEmpty() && reply.number == 0, describe (reply));
                break;

            case Reply::Kind::LampIp:
                // Never a host name, never anything but an address to send to (or nothing).
                FUZZ_CHECK (reply.text.isEmpty() || isDottedQuad (reply.text), describe (reply));
                FUZZ_CHECK (reply.number == 0, describe (reply));
                break;

            case Reply::Kind::CfgOk:
            case Reply::Kind::CfgErr:
                FUZZ_CHECK (reply.text == reply.text.trim() && reply.number == 0, describe (reply));
                break;

            case Reply::Kind::Brightness:
            case Reply::Kind::Studio:
            case Reply::Kind::Mode:
                FUZZ_CHECK (reply.text.isEmpty(), describe (reply));
                break;
        }

        // An announcement names a dotted quad, and the sending socket would read the same
        // datagram as the same lamp.
        if (const auto announcement = LampProtocol::parseAnnouncement (text))
        {
            FUZZ_CHECK (text.startsWith ("TOLVO_IP:"), text);
            FUZZ_CHECK (isDottedQuad (announcement->address), announcement->address);
            FUZZ_CHECK (reply.kind == Reply::Kind::LampIp && reply.text == announcement->address,
                        describe (reply) + " vs announced " + announcement->address);

            if (! text.contains ("STUDIO:"))
                FUZZ_CHECK (announcement->studio == 1, juce::String (announcement->studio));
        }
        else if (text.startsWith ("TOLVO_IP:"))
        {
            // Not taken as an announcement only when it names no usable address.
            FUZZ_CHECK (reply.kind == Reply::Kind::LampIp && reply.text.isEmpty(), describe (reply));
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;

    checkText (data, size, LampProtocol::maxReplyBytes);
    checkText (data, size, LampProtocol::maxAnnouncementBytes);

    // The helpers on the whole input, longer than any datagram.
    const auto text = LampProtocol::textFromDatagram (data, (int) size, (int) size);
    FUZZ_CHECK (LampProtocol::readNumber (text) == atoiHeldToInt (text),
                juce::String (LampProtocol::readNumber (text)) + " vs atoi " + juce::String (atoiHeldToInt (text)));
    FUZZ_CHECK (LampProtocol::isIPv4Address (text) == isDottedQuad (text), text);

    // A lamp's address is a dotted quad naming one host: never 0.x.x.x, multicast or above.
    const int firstOctet = text.upToFirstOccurrenceOf (".", false, false).getIntValue();
    // Loopback only where the caller allows it (the developers' isolated network).
    using L = LampProtocol::Loopback;
    const bool oneHost = isDottedQuad (text) && firstOctet >= 1 && firstOctet <= 223;
    FUZZ_CHECK (LampProtocol::isLampAddress (text, L::allowed) == oneHost, text);
    FUZZ_CHECK (LampProtocol::isLampAddress (text, L::refused) == (oneHost && firstOctet != 127), text);

    // A setup address is always a lamp address, never loopback in a studio.
    if (LampProtocol::isSetupAddress (text, L::refused))
        FUZZ_CHECK (LampProtocol::isLampAddress (text, L::refused) && firstOctet != 127, text);
    return 0;
}
