/*
 * Turns the text of one message into a change of the lamp's state and perhaps an answer, limits
 * how many answers go out, and makes text printable for a log. answerFor is the hub: it drops what
 * other lamps say, then lets the channel decide which words count. Numbers pass through parseInt,
 * so one that does not parse whole leaves the state alone. Whichever function has a join request
 * parsed also wipes its password. ReplyLimiter stands apart, with its own buckets and the caller's
 * clock. There is no locking here, so callers sharing a state or a limiter must take turns.
 */
#include "LampLogic.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace lampcore
{

    namespace
    {
        bool startsWith (const std::string& text, const char* prefix)
        {
            // Searching backwards from position 0 can only match at the very start, so a long text
            // is not scanned.
            return text.rfind (prefix, 0) == 0;
        }

        std::optional<int> numberAfter (const std::string& text, const char* prefix)
        {
            if (! startsWith (text, prefix))
                return std::nullopt;

            // The whole rest must be a number: "BRIGHT:60" gives 60, while "BRIGHT:", "BRIGHT:6x"
            // and "BRIGHT:OK60" give none.
            return parseInt (text.substr (std::char_traits<char>::length (prefix)));
        }

        // maxLength counts bytes read, not characters written: 120 unprintable bytes become 480
        // characters, as each turns into four.
        std::string escaped (const std::string& text, size_t maxLength)
        {
            std::string out;

            for (size_t i = 0; i < text.size() && i < maxLength; ++i)
            {
                // Where char is signed, a byte such as 0xE9 would otherwise be negative and %02X
                // would print it as FFFFFFE9.
                const auto c = static_cast<unsigned char> (text[i]);

                // The backslash itself is doubled below, so a real line break and a typed "\n"
                // stay different in the log.
                if (c == '\n')
                    out += "\\n";
                else if (c == '\\')
                    out += "\\\\";
                else if (c < 0x20 || c >= 0x7f)
                {
                    char hex[8];
                    std::snprintf (hex, sizeof (hex), "\\x%02X", c);
                    out += hex;
                }
                else
                    out += static_cast<char> (c);
            }

            if (text.size() > maxLength)
                out += "...";

            return out;
        }

        // BRIGHT:<n> and MODE:<n> are accepted on both ports; true when the text was one of them.
        bool applySetting (const std::string& text, LampState& state)
        {
            if (auto n = numberAfter (text, "BRIGHT:"))
            {
                // Out of range is clamped rather than refused: "BRIGHT:0" stores 5 and
                // "BRIGHT:250" stores 100.
                state.brightness = std::clamp (*n, minBrightness, maxBrightness);
                return true;
            }

            if (auto n = numberAfter (text, "MODE:"))
            {
                // Any number but 1 means 0, so "MODE:7" is still taken as a valid setting.
                state.mode = (*n == 1) ? 1 : 0;
                return true;
            }

            return false;
        }
    }

    std::optional<int> parseInt (const std::string& text)
    {
        int value = 0;
        const auto* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars (text.data(), end, value);

        // from_chars stops quietly at the first character that does not fit, so "12a" is only
        // caught by ptr != end. A number too large for int is reported through ec.
        if (text.empty() || ec != std::errc() || ptr != end)
            return std::nullopt;

        return value;
    }

    std::optional<Light> lightFor (const std::string& text)
    {
        if (text == "REC:1")
            return Light::recording;
        if (text == "PLAY:1")
            return Light::playing;
        if (text == "REC:0")
            return Light::off;

        return std::nullopt;
    }

    std::optional<JoinRequest> parseJoin (const std::string& text)
    {
        static const std::string head = "CFG:1\nSSID:";
        static const std::string passMarker = "\nPASS:";

        if (! startsWith (text, head.c_str()))
            return std::nullopt;

        // The first marker ends the name; a later one belongs to the password. In
        // "CFG:1\nSSID:Home\nPASS:abc" the head is 11 bytes and the marker is at 15, so the name
        // is the 4 bytes from 11 and the password starts at 21. An empty password is accepted.
        const auto passAt = text.find (passMarker, head.size());

        if (passAt == std::string::npos)
            return std::nullopt;

        // No network name: refused before the password is ever copied out of the datagram.
        if (passAt == head.size())
            return std::nullopt;

        // Built where the caller receives it: a moved short password would leave its bytes behind.
        std::optional<JoinRequest> request (std::in_place);
        request->ssid = text.substr (head.size(), passAt - head.size());
        request->password.assign (text, passAt + passMarker.size());
        return request;
    }

    bool isAnswer (const std::string& text)
    {
        if (startsWith (text, "TOLVO_IP:") || startsWith (text, "CFG:ERR"))
            return true;

        // "BRIGHT:OK60", "MODE:OK1", "STUDIO:OK2", "CFG:OK" and any other word's acknowledgement.
        const auto colon = text.find (':');
        // The npos test must come first, because compare throws when its position is beyond the
        // end. Only the first colon counts.
        return colon != std::string::npos && text.compare (colon, 3, ":OK") == 0;
    }

    std::optional<std::string> answerFor (const std::string& text, LampState& state, Channel channel)
    {
        if (isAnswer (text))
            return std::nullopt;

        // Nothing on this port gets an answer, not even a setting that was applied. A text that is
        // neither a light state nor a setting changes nothing.
        if (channel == Channel::state)
        {
            if (auto light = lightFor (text))
                state.light = *light;
            else
                applySetting (text, state);

            return std::nullopt;
        }

        if (text == "PING")
            return "TOLVO_IP:" + state.address;
        if (text == "BRIGHT?")
            return "BRIGHT:OK" + std::to_string (state.brightness);
        if (text == "MODE?")
            return "MODE:OK" + std::to_string (state.mode);
        if (text == "STUDIO?")
            return "STUDIO:OK" + std::to_string (state.studio);

        // The answer is built after the setting is applied, so it reports what was stored:
        // "BRIGHT:250" gets "BRIGHT:OK100".
        if (applySetting (text, state))
            return startsWith (text, "BRIGHT:") ? "BRIGHT:OK" + std::to_string (state.brightness)
                                                : "MODE:OK" + std::to_string (state.mode);

        if (auto n = numberAfter (text, "STUDIO:"))
        {
            // The lamp belongs to exactly one studio; anything else is not a studio it can join.
            if (*n < minStudio || *n > maxStudio)
                return std::nullopt;

            // Only the number changes here. The sockets move separately, in LampStation::follow,
            // which puts the old number back when the new port cannot be bound.
            state.studio = *n;
            return "STUDIO:OK" + std::to_string (state.studio);
        }

        if (startsWith (text, "CFG:"))
        {
            auto request = parseJoin (text);

            if (! request || state.failJoin)
            {
                // With failJoin a well-formed request is refused too, and its password has to be
                // wiped on this path as well.
                if (request)
                    wipe (request->password);

                return std::string ("CFG:ERR");
            }

            // The lamp hands the password to its Wi-Fi and keeps nothing of it.
            wipe (request->password);
            state.ssid = request->ssid;
            state.setupMode = false;
            return std::string ("CFG:OK");
        }

        // Brightness, mode and studio survive a reset, and no answer is sent.
        if (text == "RESET")
        {
            state.ssid.clear();
            state.setupMode = true;
        }

        return std::nullopt;
    }

    ReplyLimiter::ReplyLimiter (Budget perSenderToUse, Budget perAddressToUse, Budget overallToUse)
        : perSender (perSenderToUse), perAddress (perAddressToUse), overall (overallToUse), all { int64_t (overallToUse.burst) * 1000, 0 }
    {
    }

    // At 20 a second, 50 ms bring back 1000 thousandths, which is one reply. A clock that steps
    // back adds nothing, and lastMs never decreases, so no stretch of time is credited twice.
    void ReplyLimiter::refill (Bucket& bucket, Budget budget, int64_t nowMs)
    {
        // perSecond tokens a second is perSecond thousandths of a token a millisecond.
        if (nowMs > bucket.lastMs)
            bucket.milliTokens = std::min<int64_t> (int64_t (budget.burst) * 1000,
                                                    bucket.milliTokens + (nowMs - bucket.lastMs) * budget.perSecond);

        bucket.lastMs = std::max (bucket.lastMs, nowMs);
    }

    // The returned reference stays valid while other keys are added, as unordered_map does not
    // move its elements; only erasing that entry ends it.
    ReplyLimiter::Bucket& ReplyLimiter::bucketFor (Table& table, uint64_t key, Budget budget, int64_t nowMs)
    {
        auto found = table.find (key);

        if (found == table.end())
        {
            // The table stays small whatever number of sources a flood claims. A sender seen while
            // it is full starts with one reply, not a whole burst: forgetting a sender (or making
            // up new ones) must never buy a fresh allowance.
            int64_t start = int64_t (budget.burst) * 1000;

            if (table.size() >= maxTracked)
            {
                // Erasing before inserting keeps the table at maxTracked entries. The search walks
                // the whole table, which that limit keeps short.
                table.erase (std::min_element (table.begin(), table.end(),
                                               [] (const auto& a, const auto& b)
                                               {
                                                   return a.second.lastMs < b.second.lastMs;
                                               }));
                start = std::min<int64_t> (start, 1000);
            }

            found = table.emplace (key, Bucket { start, nowMs }).first;
        }

        auto& bucket = found->second;
        refill (bucket, budget, nowMs);
        return bucket;
    }

    bool ReplyLimiter::allow (uint32_t address, uint16_t port, int64_t nowMs)
    {
        // The address fills the bits above the 16 of the port, so two different senders never
        // share a key.
        auto& sender = bucketFor (senders, (uint64_t (address) << 16) | port, perSender, nowMs);
        auto& whole = bucketFor (addresses, address, perAddress, nowMs);
        refill (all, overall, nowMs);

        // All three buckets are checked before any is charged, so a refused reply costs nothing.
        // With the defaults, one address using many ports still gets 120 replies at once, not 40
        // for each port.
        if (sender.milliTokens < 1000 || whole.milliTokens < 1000 || all.milliTokens < 1000)
            return false;

        sender.milliTokens -= 1000;
        whole.milliTokens -= 1000;
        all.milliTokens -= 1000;
        return true;
    }

    std::string announcementFor (const LampState& state)
    {
        // It begins like a PING answer, so isAnswer recognises it and another lamp that hears it
        // stays silent.
        return "TOLVO_IP:" + state.address + " STUDIO:" + std::to_string (state.studio);
    }

    std::string describe (const std::string& text, bool passwordLength)
    {
        constexpr size_t maxShown = 120;

        // Anything that looks like a join request may carry a password, well formed or not.
        if (startsWith (text, "CFG:"))
        {
            if (auto request = parseJoin (text))
            {
                // The length is taken first because wipe empties the string.
                const auto length = request->password.size();
                wipe (request->password);
                return "CFG SSID \"" + escaped (request->ssid, maxShown) + "\" PASS ("
                    + (passwordLength ? std::to_string (length) + " characters)" : "dropped)");
            }

            return "CFG (malformed, " + std::to_string (text.size()) + " bytes)";
        }

        return escaped (text, maxShown);
    }

    void wipe (std::string& text)
    {
        // Without volatile the compiler could drop these writes, since nothing reads the bytes
        // before the string is cleared.
        volatile char* bytes = text.data();

        for (size_t i = 0; i < text.size(); ++i)
            bytes[i] = 0;

        text.clear();
    }

}   // namespace lampcore
