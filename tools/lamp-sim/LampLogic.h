#pragma once

#include <optional>
#include <string>

// What the lamp does with one message, free of sockets so it can be tested directly.
namespace lampsim
{

enum class Light { off, recording, playing };

// Which of the lamp's ports a message arrived on: the state port never answers.
enum class Channel { config, state };

constexpr int minStudio = 1;
constexpr int maxStudio = 5;
constexpr int minBrightness = 5;
constexpr int maxBrightness = 100;

constexpr int statePortFor (int studio) { return 4299 + studio; }

struct LampState
{
    std::string address = "127.0.0.1";   // reported by PING answers and announcements
    int studio = 1;
    int brightness = 100;
    int mode = 0;                        // 0 classic, 1 pulse
    bool setupMode = false;
    std::string ssid;
    bool failJoin = false;               // makes every CFG answer "CFG:ERR"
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

// Applies the message to the state and returns the answer to send back, if any.
std::optional<std::string> answerFor (const std::string& text, LampState& state, Channel channel);

std::string announcementFor (const LampState& state);

// One printable line for a log; never contains a password. Without passwordLength it
// does not even say how long the password was.
std::string describe (const std::string& text, bool passwordLength = true);

// Overwrites the text's bytes before it is let go, so a password does not linger in freed memory.
void wipe (std::string& text);

} // namespace lampsim
