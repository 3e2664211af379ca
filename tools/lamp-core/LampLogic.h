#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

// What a lamp answers: what one message does to its state and what goes back, free of
// sockets so it can be tested directly. Both lamp programs (tolvo-lamp and lamp-sim) answer
// through it.
namespace lampcore
{

    enum class Light
    {
        off,
        recording,
        playing
    };

    // Which of the lamp's ports a message arrived on: the state port never answers.
    enum class Channel
    {
        config,
        state
    };

    constexpr int minStudio = 1;
    constexpr int maxStudio = 5;
    constexpr int minBrightness = 5;
    constexpr int maxBrightness = 100;

    constexpr int statePortFor (int studio) { return 4299 + studio; }

    // The studio whose state port this is, or 0 when it is none.
    constexpr int studioForPort (int port)
    {
        return port >= statePortFor (minStudio) && port <= statePortFor (maxStudio) ? port - statePortFor (0) : 0;
    }

    struct LampState
    {
        std::string address = "127.0.0.1";   // reported by PING answers and announcements
        int studio = 1;
        int brightness = 100;
        int mode = 0;   // 0 classic, 1 pulse
        bool setupMode = false;
        std::string ssid;
        bool failJoin = false;   // makes every CFG answer "CFG:ERR"
        Light light = Light::off;
    };

    struct JoinRequest
    {
        std::string ssid;
        std::string password;
    };

    // Whole-string integer, no spaces or '+'; none when it doesn't parse or overflows.
    std::optional<int> parseInt (const std::string& text);

    // "REC:1", "PLAY:1" and "REC:0"; anything else is not a light state.
    std::optional<Light> lightFor (const std::string& text);

    // "CFG:1\nSSID:<ssid>\nPASS:<password>"; the password is the rest of the message.
    std::optional<JoinRequest> parseJoin (const std::string& text);

    // A lamp's own reply or announcement ("...:OK...", "CFG:ERR", "TOLVO_IP:..."): a lamp never
    // answers one, so two lamps, or a lamp and a forged sender, can never keep each other talking.
    bool isAnswer (const std::string& text);

    // Applies the message to the state and returns the answer to send back, if any. Only
    // requests are answered: the probe, the queries, the settings, Wi-Fi details and reset.
    std::optional<std::string> answerFor (const std::string& text, LampState& state, Channel channel);

    // How many replies a lamp sends back, per sender (address and port) and per sender address,
    // as token buckets: the plug-in's few datagrams a second always get through, a flood with a
    // forged source cannot turn the lamp into a loudspeaker aimed at someone else. Takes the
    // time as an argument, so tests step it by hand.
    class ReplyLimiter
    {
    public:
        struct Budget
        {
            int burst;       // replies that may go out at once
            int perSecond;   // and how fast that allowance comes back
        };

        static constexpr Budget perSenderDefault { 40, 20 };
        static constexpr Budget perAddressDefault { 120, 60 };
        static constexpr Budget overallDefault { 240, 120 };   // every sender together: forged sources rotating cannot add up
        static constexpr size_t maxTracked = 256;              // senders remembered; the longest quiet is forgotten first

        explicit ReplyLimiter (Budget perSender = perSenderDefault, Budget perAddress = perAddressDefault, Budget overall = overallDefault);

        // True when a reply to this sender may go out now; counts it when it may.
        bool allow (uint32_t address, uint16_t port, int64_t nowMs);

    private:
        struct Bucket
        {
            int64_t milliTokens = 0;
            int64_t lastMs = 0;
        };

        using Table = std::unordered_map<uint64_t, Bucket>;

        static Bucket& bucketFor (Table& table, uint64_t key, Budget budget, int64_t nowMs);
        static void refill (Bucket& bucket, Budget budget, int64_t nowMs);

        const Budget perSender, perAddress, overall;
        Table senders, addresses;
        Bucket all;
    };

    std::string announcementFor (const LampState& state);

    // One printable line for a log; never contains a password. Without passwordLength it
    // does not even say how long the password was.
    std::string describe (const std::string& text, bool passwordLength = true);

    // Overwrites the text's bytes before it is let go, so a password does not linger in freed memory.
    void wipe (std::string& text);

}   // namespace lampcore
