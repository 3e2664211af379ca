#include "protocol/LampProtocol.h"
#include "platform/LabNetwork.h"

#include <arpa/inet.h>

namespace LampProtocol
{
    juce::String stateText (int lampState)
    {
        switch (lampState)
        {
            case 1: return "PLAY:1";
            case 2: return "REC:1";
            default: return "REC:0";
        }
    }

    juce::String wifiDetailsText (const juce::String& ssid, const juce::String& password)
    {
        return "CFG:1\nSSID:" + ssid.trim() + "\nPASS:" + password;
    }

    namespace
    {
        const char* settingWord (Setting setting)
        {
            switch (setting)
            {
                case Setting::brightness: return "BRIGHT";
                case Setting::mode: return "MODE";
                case Setting::studio: return "STUDIO";
            }

            return "";
        }
    }

    juce::String settingText (Setting setting, int value)
    {
        return juce::String (settingWord (setting)) + ":" + juce::String (value);
    }

    juce::String queryText (Setting setting)
    {
        return juce::String (settingWord (setting)) + "?";
    }

    juce::String probeText() { return "PING"; }

    juce::String resetText() { return "RESET"; }

    juce::String textFromDatagram (const void* data, int numBytes, int maxBytes)
    {
        const auto* bytes = static_cast<const unsigned char*> (data);
        const int n = juce::jmin (numBytes, maxBytes);
        juce::String text;
        text.preallocateBytes ((size_t) juce::jmax (0, n) * 2);

        for (int i = 0; i < n && bytes[i] != 0; ++i)
            text += (juce::juce_wchar) bytes[i];

        return text;
    }

    int readNumber (const juce::String& text)
    {
        auto p = text.getCharPointer();

        while (! p.isEmpty() && juce::CharacterFunctions::isWhitespace (*p))
            ++p;

        bool negative = false;

        if (*p == '-' || *p == '+')
        {
            negative = (*p == '-');
            ++p;
        }

        // Saturate instead of overflowing: a lamp may send any number of digits.
        std::int64_t value = 0;

        for (; *p >= '0' && *p <= '9'; ++p)
            value = juce::jmin<std::int64_t> (value * 10 + (*p - '0'), (std::int64_t) std::numeric_limits<int>::max() + 1);

        if (negative)
            return (int) juce::jmax<std::int64_t> (-value, std::numeric_limits<int>::min());

        return (int) juce::jmin<std::int64_t> (value, std::numeric_limits<int>::max());
    }

    bool isIPv4Address (const juce::String& text)
    {
        // inet_pton takes exactly four decimal parts 0..255 and refuses leading zeros (which a
        // resolver reads as octal, or as a name for "09"); nothing else gets through.
        in_addr parsed {};
        return ::inet_pton (AF_INET, text.toRawUTF8(), &parsed) == 1;
    }

    bool isLampAddress (const juce::String& text, Loopback loopback)
    {
        if (! isIPv4Address (text))
            return false;

        const int first = text.upToFirstOccurrenceOf (".", false, false).getIntValue();

        if (first == 127)
            return loopback == Loopback::allowed;

        return first != 0 && first < 224;
    }

    namespace
    {
        // Loopback stands for a lamp only in the developers' isolated network.
        Loopback loopbackHere() { return LabNetwork::loopbackLamps() ? Loopback::allowed : Loopback::refused; }
    }

    bool isLampAddress (const juce::String& text)
    {
        return isLampAddress (text, loopbackHere());
    }

    bool isSetupAddress (const juce::String& text)
    {
        return isSetupAddress (text, loopbackHere());
    }

    bool isSetupAddress (const juce::String& text, Loopback loopback)
    {
        if (! isLampAddress (text, loopback))
            return false;

        juce::StringArray parts;
        parts.addTokens (text, ".", {});
        const int a = parts[0].getIntValue(), b = parts[1].getIntValue(), last = parts[3].getIntValue();

        if (a == 127)
            return true;   // the lab's lamps, allowed above

        const bool privateRange = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
        const bool linkLocal = a == 169 && b == 254;
        return (privateRange || linkLocal) && last != 0 && last != 255;
    }

    namespace
    {
        // The value of a reply is everything after the first occurrence of its prefix, trimmed.
        juce::String valueAfter (const juce::String& text, const char* prefix)
        {
            return text.fromFirstOccurrenceOf (prefix, false, false).trim();
        }

        // A lamp's address ends at the first space; only a plain IPv4 address of one host is
        // taken, so a datagram from the network can never make the plug-in resolve a host name
        // or send to a whole network.
        juce::String addressFrom (const juce::String& value)
        {
            auto address = value.upToFirstOccurrenceOf (" ", false, false).trim();
            return isLampAddress (address) ? address : juce::String();
        }
    }

    Reply parseReply (const juce::String& datagramText)
    {
        using Kind = Reply::Kind;

        // Tried in this order; the first prefix that matches decides.
        static constexpr std::pair<const char*, Kind> prefixes[] = {
            { "CFG:OK", Kind::CfgOk },
            { "TOLVO_IP:", Kind::LampIp },
            { "BRIGHT:OK", Kind::Brightness },
            { "STUDIO:OK", Kind::Studio },
            { "MODE:OK", Kind::Mode },
            { "CFG:ERR", Kind::CfgErr },
        };

        const auto text = datagramText.trim();
        Reply reply;

        for (const auto& [prefix, kind] : prefixes)
        {
            if (! text.startsWith (prefix))
                continue;

            const auto value = valueAfter (text, prefix);
            reply.kind = kind;

            if (kind == Kind::LampIp)
                reply.text = addressFrom (value);
            else if (kind == Kind::CfgOk || kind == Kind::CfgErr)
                reply.text = value;
            else
                reply.number = readNumber (value);

            break;
        }

        return reply;
    }

    std::optional<Announcement> parseAnnouncement (const juce::String& datagramText)
    {
        if (! datagramText.startsWith ("TOLVO_IP:"))
            return std::nullopt;

        const auto value = valueAfter (datagramText, "TOLVO_IP:");
        Announcement announcement;
        announcement.address = addressFrom (value);

        if (announcement.address.isEmpty())
            return std::nullopt;

        if (value.contains ("STUDIO:"))
            announcement.studio = readNumber (value.fromFirstOccurrenceOf ("STUDIO:", false, false));

        return announcement;
    }
}   // namespace LampProtocol
