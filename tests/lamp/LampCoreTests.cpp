// What a lamp is, as both lamp programs share it (tools/lamp-core): what it answers, the
// ration of its answers, which addresses it takes, and its console's words.
#include "Addresses.h"
#include "LampConsole.h"
#include "LampLogic.h"
#include "LampStation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace lampcore;

namespace
{
    // Milliseconds. The limiter tests pass times as this base plus an offset, so no result depends
    // on the real clock and a test can step time forwards or back.
    constexpr int64_t t0 = 1'000'000;

    // Returned by value, so each case starts from the same lamp. Brightness 60 and studio 2 lie
    // inside their ranges and away from the ends, so a clamped, changed or untouched value shows
    // in the checks.
    LampState configuredLamp()
    {
        LampState s;
        s.address = "192.168.4.1";
        s.studio = 2;
        s.brightness = 60;
        s.mode = 1;
        s.setupMode = false;
        s.ssid = "Studio WiFi";
        // Playing rather than off, so that REC:0 and REC:1 both change it visibly, and a message
        // that should leave the light alone can be caught switching it off.
        s.light = Light::playing;
        return s;
    }
}

// Each row sends one message to a fresh lamp on the configuration channel. It then checks the
// answer and the whole set of settings, so a message that answers correctly but also changes
// something else fails.
TEST (LampLogic, ConfigPortAnswersAndSettings)
{
    struct Case
    {
        std::string text;
        // No value means the lamp stays silent, which is different from an empty answer.
        std::optional<std::string> reply;
        // These are the settings after the message. For a refused message they repeat the values
        // of configuredLamp().
        int brightness, mode, studio;
        std::string ssid;
    };

    // Out-of-range numbers are treated differently by setting. Brightness is clamped to 5..100 and
    // the answer gives the value taken, so BRIGHT:4 answers OK5 and BRIGHT:101 answers OK100.
    // MODE:2 becomes mode 0. STUDIO:0 and STUDIO:6 are ignored without an answer. A malformed join
    // does get an answer, CFG:ERR, and keeps the old network name. An empty password is accepted,
    // an empty name is not.
    const std::vector<Case> cases {
        { "PING", "TOLVO_IP:192.168.4.1", 60, 1, 2, "Studio WiFi" },
        { "BRIGHT?", "BRIGHT:OK60", 60, 1, 2, "Studio WiFi" },
        { "MODE?", "MODE:OK1", 60, 1, 2, "Studio WiFi" },
        { "STUDIO?", "STUDIO:OK2", 60, 1, 2, "Studio WiFi" },

        { "BRIGHT:42", "BRIGHT:OK42", 42, 1, 2, "Studio WiFi" },
        { "BRIGHT:4", "BRIGHT:OK5", 5, 1, 2, "Studio WiFi" },
        { "BRIGHT:-7", "BRIGHT:OK5", 5, 1, 2, "Studio WiFi" },
        { "BRIGHT:101", "BRIGHT:OK100", 100, 1, 2, "Studio WiFi" },
        { "BRIGHT:abc", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "BRIGHT: 50", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "BRIGHT:", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "BRIGHT:OK50", std::nullopt, 60, 1, 2, "Studio WiFi" },

        { "MODE:0", "MODE:OK0", 60, 0, 2, "Studio WiFi" },
        { "MODE:2", "MODE:OK0", 60, 0, 2, "Studio WiFi" },
        { "MODE:1", "MODE:OK1", 60, 1, 2, "Studio WiFi" },
        { "MODE:pulse", std::nullopt, 60, 1, 2, "Studio WiFi" },

        { "STUDIO:5", "STUDIO:OK5", 60, 1, 5, "Studio WiFi" },
        { "STUDIO:1", "STUDIO:OK1", 60, 1, 1, "Studio WiFi" },
        { "STUDIO:0", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "STUDIO:6", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "STUDIO:x", std::nullopt, 60, 1, 2, "Studio WiFi" },

        { "CFG:1\nSSID:Home\nPASS:hunter22", "CFG:OK", 60, 1, 2, "Home" },
        { "CFG:1\nSSID:Open Net\nPASS:", "CFG:OK", 60, 1, 2, "Open Net" },
        { "CFG:1\nSSID:Odd\nPASS:a\nPASS:b", "CFG:OK", 60, 1, 2, "Odd" },
        { "CFG:1\r\nSSID:Home\r\nPASS:hunter22", "CFG:ERR", 60, 1, 2, "Studio WiFi" },
        { "CFG:1\nSSID:\nPASS:hunter22", "CFG:ERR", 60, 1, 2, "Studio WiFi" },
        { "CFG:1\nPASS:hunter22", "CFG:ERR", 60, 1, 2, "Studio WiFi" },
        { "CFG:1\nSSID:Home", "CFG:ERR", 60, 1, 2, "Studio WiFi" },

        { "RESET", std::nullopt, 60, 1, 2, "" },

        // Not configuration: state messages, wrong case, stray bytes, nothing at all.
        { "REC:1", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "ping", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "PING ", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "PING\n", std::nullopt, 60, 1, 2, "Studio WiFi" },
        { "", std::nullopt, 60, 1, 2, "Studio WiFi" },
    };

    for (const auto& c : cases)
    {
        // The text goes through describe() so that line breaks in a join request appear escaped in
        // a failure message.
        SCOPED_TRACE (describe (c.text));
        auto state = configuredLamp();

        // This call also changes the state, so it has to come before the checks on the fields
        // below.
        EXPECT_EQ (answerFor (c.text, state, Channel::config), c.reply);
        EXPECT_EQ (state.brightness, c.brightness);
        EXPECT_EQ (state.mode, c.mode);
        EXPECT_EQ (state.studio, c.studio);
        EXPECT_EQ (state.ssid, c.ssid);
        // The light belongs to the state port: even REC:1 sent to the configuration port leaves it
        // as it was.
        EXPECT_EQ (state.light, Light::playing);
    }
}

// The same messages mean less on this channel: lights, brightness and mode are taken, while
// queries, studio changes, joins and resets do nothing.
TEST (LampLogic, StatePortNeverAnswersAndOnlyTakesLightsAndSettings)
{
    struct Case
    {
        std::string text;
        Light light;
        int brightness, mode;
    };

    // Matching is exact, so "rec:1" and "REC:1 " with a trailing space are ignored. PLAY:0 leaves
    // the light playing, and it is REC:0 that switches it off. Brightness is clamped here as on
    // the configuration port: BRIGHT:1 gives 5.
    const std::vector<Case> cases {
        { "REC:1", Light::recording, 60, 1 },
        { "REC:0", Light::off, 60, 1 },
        { "PLAY:1", Light::playing, 60, 1 },
        { "PLAY:0", Light::playing, 60, 1 },
        { "rec:1", Light::playing, 60, 1 },
        { "REC:1 ", Light::playing, 60, 1 },
        { "BRIGHT:30", Light::playing, 30, 1 },
        { "BRIGHT:1", Light::playing, 5, 1 },
        { "MODE:0", Light::playing, 60, 0 },
        { "PING", Light::playing, 60, 1 },
        { "BRIGHT?", Light::playing, 60, 1 },
        { "STUDIO:4", Light::playing, 60, 1 },
        { "CFG:1\nSSID:Other\nPASS:x", Light::playing, 60, 1 },
        { "RESET", Light::playing, 60, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (describe (c.text));
        auto state = configuredLamp();

        // Even a setting that is taken gets no answer here. A sender that wants a confirmation has
        // to use the configuration port.
        EXPECT_EQ (answerFor (c.text, state, Channel::state), std::nullopt);
        EXPECT_EQ (state.light, c.light);
        EXPECT_EQ (state.brightness, c.brightness);
        EXPECT_EQ (state.mode, c.mode);
        // The last three checks are the same for every row because STUDIO:4, the join request and
        // RESET are all in the table and must have no effect on this channel.
        EXPECT_EQ (state.studio, 2);
        EXPECT_EQ (state.ssid, "Studio WiFi");
        EXPECT_FALSE (state.setupMode);
    }
}

// Follows setup mode through a reset and a join, then through a join that fails. The lamp is
// deliberately kept between steps, since each step depends on the state the one before it left.
TEST (LampLogic, JoiningLeavesSetupModeUnlessTheJoinFails)
{
    const std::string join = "CFG:1\nSSID:Home\nPASS:hunter22";

    auto lamp = configuredLamp();
    EXPECT_EQ (answerFor ("RESET", lamp, Channel::config), std::nullopt);
    EXPECT_TRUE (lamp.setupMode);
    // A reset forgets the network but not the studio number, so the lamp keeps its studio when it
    // joins again.
    EXPECT_EQ (lamp.studio, 2);

    EXPECT_EQ (answerFor (join, lamp, Channel::config), "CFG:OK");
    EXPECT_FALSE (lamp.setupMode);
    EXPECT_EQ (lamp.ssid, "Home");

    // The state after a reset, set by hand: in setup mode with no network name. With failJoin set,
    // a well-formed request must still be answered with CFG:ERR, so the error here comes from the
    // join and not from parsing.
    auto failing = configuredLamp();
    failing.setupMode = true;
    failing.ssid.clear();
    failing.failJoin = true;

    EXPECT_EQ (answerFor (join, failing, Channel::config), "CFG:ERR");
    EXPECT_TRUE (failing.setupMode);
    // The name from a failed join is not kept. Otherwise the lamp would report a network it never
    // joined.
    EXPECT_EQ (failing.ssid, "");
}

TEST (LampLogic, ParsesJoinRequests)
{
    struct Case
    {
        std::string text;
        // Both are present or both are absent. The loop tests only ssid for presence and then
        // reads password as well, so a row with just one of them would break it.
        std::optional<std::string> ssid, password;
    };

    // The name ends at its line break, but the password is everything after the first PASS:,
    // including further line breaks and colons. That is why "PASS:a\nPASS:b" is a valid join in
    // the table of configuration messages. The order of the lines, the 1 after CFG: and the
    // capitals are all required.
    const std::vector<Case> cases {
        { "CFG:1\nSSID:Home\nPASS:hunter22", "Home", "hunter22" },
        { "CFG:1\nSSID:My Net\nPASS:", "My Net", "" },
        { "CFG:1\nSSID:Net\nPASS:line\nbreak", "Net", "line\nbreak" },
        { "CFG:1\nSSID:a:b\nPASS:c:d", "a:b", "c:d" },
        { "CFG:2\nSSID:Home\nPASS:x", std::nullopt, std::nullopt },
        { "CFG:1\nPASS:x\nSSID:Home", std::nullopt, std::nullopt },
        { "CFG:1\nSSID:Home\npass:x", std::nullopt, std::nullopt },
        { "CFG:1", std::nullopt, std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (describe (c.text));
        const auto request = parseJoin (c.text);

        // Stops the test on a mismatch, because the lines below dereference the expected values
        // whenever a request was parsed.
        ASSERT_EQ (request.has_value(), c.ssid.has_value());

        if (request)
        {
            EXPECT_EQ (request->ssid, *c.ssid);
            EXPECT_EQ (request->password, *c.password);
        }
    }
}

// Descriptions end up in output people read, so the password has to stay out of them even when the
// request is malformed and cannot be parsed as a join.
TEST (LampLogic, DescriptionsNeverShowThePassword)
{
    const std::string password = "s3cr3t-pw";

    // One well-formed join and three broken ones: with carriage returns, without a name, and with
    // the password directly after CFG:. A description that hid only correctly parsed passwords
    // would fail on the last three.
    const std::vector<std::string> joins {
        "CFG:1\nSSID:Home\nPASS:" + password,
        "CFG:1\r\nSSID:Home\r\nPASS:" + password,
        "CFG:1\nPASS:" + password,
        "CFG:" + password,
    };

    for (const auto& text : joins)
    {
        // The rows are told apart by length, which differs for each: 30, 32, 20 and 13 characters.
        SCOPED_TRACE (text.size());
        // Searches for the first six characters rather than the whole password, so a description
        // that shows a shortened password fails too.
        EXPECT_EQ (describe (text).find ("s3cr3t"), std::string::npos) << describe (text);
    }

    // The length may be shown, the content may not: "s3cr3t-pw" has 9 characters.
    EXPECT_EQ (describe (joins.front()), "CFG SSID \"Home\" PASS (9 characters)");
}

TEST (LampLogic, DescriptionsArePrintable)
{
    // The row with a zero byte passes its length, 3, because a plain literal would end at the "A".
    // A backslash is doubled so that it cannot be mistaken for the start of an escape. Long text
    // is cut: 200 characters come out as 120 followed by three dots.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "REC:1", "REC:1" },
        { "PING\n", "PING\\n" },
        { std::string ("A\0B", 3), "A\\x00B" },
        { "\x7f\xff\\", "\\x7F\\xFF\\\\" },
        { std::string (200, 'x'), std::string (120, 'x') + "..." },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (describe (text), expected);
}

// The whole text must be a number, with no spaces, plus sign or trailing characters. A value too
// large for an int gives no value rather than a clamped one. This explains the brightness rows:
// "-7" parses and is then clamped to 5, while " 50" does not parse and is ignored.
TEST (LampLogic, ParsesWholeIntegersOnly)
{
    const std::vector<std::pair<std::string, std::optional<int>>> cases {
        { "0", 0 },
        { "42", 42 },
        { "-3", -3 },
        { "007", 7 },
        { "", std::nullopt },
        { "+5", std::nullopt },
        { " 5", std::nullopt },
        { "5 ", std::nullopt },
        { "5x", std::nullopt },
        { "1.5", std::nullopt },
        { "99999999999", std::nullopt },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (parseInt (text), expected) << '"' << text << '"';
}

TEST (LampLogic, AnnouncementNamesAddressAndStudio)
{
    auto lamp = configuredLamp();
    EXPECT_EQ (announcementFor (lamp), "TOLVO_IP:192.168.4.1 STUDIO:2");

    // The answer is dropped on purpose; the message only serves to change the studio. The
    // announcement must be built from the current state, not from the one the lamp started with.
    answerFor ("STUDIO:4", lamp, Channel::config);
    EXPECT_EQ (announcementFor (lamp), "TOLVO_IP:192.168.4.1 STUDIO:4");
}

TEST (LampLogic, AnswersRequestsAndNeverAnAnswer)
{
    // What a lamp sends is an answer; what it answers is a request. Were any answer also a
    // request, two lamps (or a lamp and a sender forged to look like one) would talk for ever.
    LampState lamp;
    // The answer to PING and the announcement both contain the address, so it is set before either
    // is collected.
    lamp.address = "127.0.0.1";
    // Every request here must produce an answer, since the answers are what the second half of the
    // test feeds back. RESET is left out because it has none. The malformed joins are included for
    // their CFG:ERR.
    const std::vector<std::string> requests { "PING", "BRIGHT?", "MODE?", "STUDIO?", "BRIGHT:50", "MODE:1",
                                              "STUDIO:3", "CFG:1\nSSID:Home\nPASS:secret", "CFG:1\nSSID:\nPASS:x", "CFG:" };
    std::vector<std::string> answers;

    for (const auto& request : requests)
    {
        SCOPED_TRACE (describe (request));
        EXPECT_FALSE (isAnswer (request));
        const auto answer = answerFor (request, lamp, Channel::config);
        ASSERT_TRUE (answer.has_value());
        answers.push_back (*answer);
    }

    // Set after the loop, so that the list holds the answer to a failed join as well as the one to
    // a join that worked.
    lamp.failJoin = true;
    answers.push_back (*answerFor ("CFG:1\nSSID:Home\nPASS:secret", lamp, Channel::config));
    answers.push_back (announcementFor (lamp));

    // Answers as other lamps or older firmware might word them, too.
    for (const char* other : { "CFG:OK 192.168.1.20", "CFG:ERR no network", " TOLVO_IP:1.2.3.4", "TOLVO_IP:", "BRIGHT:OK", "STUDIO:OK9" })
        answers.push_back (other);

    // Taken after all the requests have made their changes, so the comparison at the end covers
    // only what the answers did.
    const auto before = lamp;

    for (const auto& answer : answers)
    {
        SCOPED_TRACE (answer);
        // The text with a leading space need not be recognised as an answer, but it must still go
        // unanswered like the rest.
        EXPECT_TRUE (isAnswer (answer) || answer.front() == ' ');
        EXPECT_EQ (answerFor (answer, lamp, Channel::config), std::nullopt);
        EXPECT_EQ (answerFor (answer, lamp, Channel::state), std::nullopt);
    }

    // Silence alone is not enough: an answer such as BRIGHT:OK50 or STUDIO:OK9 must not be taken
    // as a setting either.
    EXPECT_EQ (lamp.brightness, before.brightness);
    EXPECT_EQ (lamp.mode, before.mode);
    EXPECT_EQ (lamp.studio, before.studio);
    EXPECT_EQ (lamp.ssid, before.ssid);
}

TEST (LampLogic, RepliesPerSenderAreLimitedAndComeBackWithTime)
{
    constexpr uint32_t plugin = 0x7f000001, flooded = 0xc0a80105;
    // The first pair is the budget of one sender, meaning address and port together: 4 replies at
    // once, then 2 a second. The second pair is the budget of the whole address, set high enough
    // here that it never decides the result.
    ReplyLimiter limiter ({ 4, 2 }, { 1000, 1000 });

    // A sender gets its burst at once, then the rate.
    int sent = 0;

    for (int i = 0; i < 10; ++i)
        sent += limiter.allow (flooded, 4212, t0) ? 1 : 0;

    EXPECT_EQ (sent, 4);
    // After 499 ms at 2 a second, 0.998 of a reply has built up, which is not enough. One
    // millisecond later it is a whole one, and the next line spends it.
    EXPECT_FALSE (limiter.allow (flooded, 4212, t0 + 499));
    EXPECT_TRUE (limiter.allow (flooded, 4212, t0 + 500));   // 2 a second: one every 500 ms
    EXPECT_FALSE (limiter.allow (flooded, 4212, t0 + 500));

    // Another sender, even on the same address, is not held up by the first.
    EXPECT_TRUE (limiter.allow (flooded, 5000, t0 + 500));

    // A third sender still has its full burst of 4, whatever the other two have used.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE (limiter.allow (plugin, 50000, t0 + 500)) << i;

    // A clock that steps back gives nothing back.
    EXPECT_FALSE (limiter.allow (flooded, 4212, t0));

    // After a quiet while the full burst is there again, not more.
    sent = 0;

    // A minute at 2 a second would add up to about 120 replies, but the budget is capped at the
    // burst, so only 4 of these 10 pass.
    for (int i = 0; i < 10; ++i)
        sent += limiter.allow (flooded, 4212, t0 + 60'000) ? 1 : 0;

    EXPECT_EQ (sent, 4);
}

TEST (LampLogic, RepliesPerAddressAreLimitedWhateverPortsItClaims)
{
    constexpr uint32_t flooded = 0xc0a80105;
    // Each sender may have 4 replies, but the address as a whole has only 6 and regains 1 a
    // second. The address budget is therefore the one that decides here.
    ReplyLimiter limiter ({ 4, 2 }, { 6, 1 });
    int sent = 0;

    // A hundred ports make a hundred senders, each with an unused burst. Counted by sender alone,
    // all of these requests would be answered.
    for (uint16_t port = 1024; port < 1124; ++port)
        sent += limiter.allow (flooded, port, t0) ? 1 : 0;

    EXPECT_EQ (sent, 6);
    // Port 2000 has not been used before, so its own budget is full and the refusal comes from the
    // address: 999 ms at 1 a second is just short of one reply.
    EXPECT_FALSE (limiter.allow (flooded, 2000, t0 + 999));
    EXPECT_TRUE (limiter.allow (flooded, 2000, t0 + 1000));
    EXPECT_TRUE (limiter.allow (0x7f000001, 2000, t0 + 1000));   // another address has its own
}

// Forged sources cost the sender nothing: each new one must not bring an allowance of its own,
// neither through the overall budget nor by pushing a spent sender out of the table.
TEST (LampLogic, RotatingForgedSourcesAreAnsweredNoMoreThanTheOverallBudget)
{
    // Uses the default budgets, including the overall one that all senders share. With a new
    // address for every request, it is the only budget that can run out.
    ReplyLimiter limiter;
    int sent = 0;

    // The counter serves as both host and millisecond, so no address repeats and the requests
    // arrive at a steady one per millisecond.
    for (uint32_t i = 0; i < 10'000; ++i)
        sent += limiter.allow (0x0a000000 + i, (uint16_t) (1024 + i), t0 + i) ? 1 : 0;   // 10 s, a new host each time

    const auto& overall = ReplyLimiter::overallDefault;
    std::printf ("[ figures  ] 10 000 requests in 10 s from rotating forged sources: %d answered (bound %d)\n", sent,
                 overall.burst + 10 * overall.perSecond);
    // The most that can pass is the burst plus ten seconds of refill. The check after it sets a
    // lower bound, so that a limiter which refused everything would not pass.
    EXPECT_LE (sent, overall.burst + 10 * overall.perSecond);
    EXPECT_GE (sent, overall.burst);

    // A sender that spent its burst, forgotten while others crowd the table, comes back with one reply.
    constexpr uint32_t spent = 0xc0a80105;
    // The third pair is the overall budget. It is put out of reach, as is the address budget, so
    // that only the sender's own budget and its place in the table matter.
    ReplyLimiter crowded ({ 4, 2 }, { 1000, 1000 }, { 1'000'000, 1'000'000 });

    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE (crowded.allow (spent, 4212, t0));

    // Ten more hosts than the table can hold, so the spent sender is pushed out. Their answers do
    // not matter, only the room they take up.
    for (uint32_t i = 1; i <= ReplyLimiter::maxTracked + 10; ++i)
        crowded.allow (0x0a000000 + i, 4212, t0 + i);

    sent = 0;

    for (int i = 0; i < 10; ++i)
        sent += crowded.allow (spent, 4212, t0 + 300) ? 1 : 0;

    // In 300 ms at 2 a second the sender earns 0.6 of a reply. If being forgotten restored a full
    // burst, 4 would pass here.
    EXPECT_LE (sent, 1);
}

TEST (LampLogic, DefaultReplyLimitKeepsThePluginsTrafficAndBoundsAFlood)
{
    // The plug-in's own traffic: a probe every 3 s, queries and settings now and then; a
    // user dragging the brightness sends a few a second. None of it may be held.
    ReplyLimiter limiter;
    int64_t now = t0;

    // Ten requests a second, 100 ms apart, for a minute: 600 from one sender, each of which must
    // pass the sender, address and overall budgets. The time is kept in a variable outside the
    // loop so that the flood below carries on from it and never runs backwards.
    for (int second = 0; second < 60; ++second, now += 1000)
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE (limiter.allow (0x7f000001, 40000, now + i * 100)) << second;

    // A flood claiming thousands of sources is still answered at most at the address rate.
    int sent = 0;

    // Every request comes from one address but a different port, so no sender budget runs out and
    // the address budget has to hold the flood.
    for (int i = 0; i < 10'000; ++i)
        sent += limiter.allow (0xc0a80105, (uint16_t) (1024 + i), now + i / 10) ? 1 : 0;   // 10 s

    const auto& address = ReplyLimiter::perAddressDefault;
    EXPECT_LE (sent, address.burst + 10 * address.perSecond);
    EXPECT_GE (sent, address.burst);
}

//==============================================================================
TEST (LampAddresses, AddressesThatAreNotOneHostAreRefused)
{
    // One text is judged for two uses, because an address that is fine to send to may be
    // impossible to stand at.
    struct Case
    {
        const char* address;
        bool standAt;      // accepted for --address / --http-address
        bool announceTo;   // accepted for --announce-target
    };

    // The two columns differ only for 255.255.255.255. Host names and incomplete addresses are
    // refused as text; no name is looked up.
    const Case cases[] = {
        { "127.0.0.1", true, true },
        { "192.168.1.20", true, true },
        { "192.168.1.255", true, true },   // a network's own broadcast looks like any host without its mask
        { "10.0.0.1", true, true },
        { "223.255.255.254", true, true },   // the last unicast block
        { "0.0.0.0", false, false },         // every address: announced as TOLVO_IP:0.0.0.0
        { "0.1.2.3", false, false },
        { "224.0.0.1", false, false },   // multicast: the plug-in joins no group
        { "239.255.255.250", false, false },
        { "240.0.0.1", false, false },        // reserved
        { "255.255.255.255", false, true },   // broadcast: where to announce, never where to stand
        { "localhost", false, false },
        { "192.168.1", false, false },
        { "", false, false },
    };

    for (const auto& c : cases)
    {
        // addressRefusal() returns the reason for refusing, so no value means the address was
        // accepted.
        EXPECT_EQ (! addressRefusal (c.address, AddressUse::standAt).has_value(), c.standAt) << c.address;
        EXPECT_EQ (! addressRefusal (c.address, AddressUse::announceTo).has_value(), c.announceTo) << c.address;
    }

    const auto why = addressRefusal ("0.0.0.0", AddressUse::standAt);
    ASSERT_TRUE (why.has_value());
    // The reason must quote the address, so that the user can see which value was meant.
    EXPECT_NE (why->find ("0.0.0.0"), std::string::npos) << *why;
}

TEST (LampConsole, ColourOnlyOnATerminalAndNeverAgainstNoColor)
{
    struct Case
    {
        bool askedOff;
        const char* noColor;
        bool terminal;
        bool colour;
    };

    // Colour needs all three conditions: not switched off by option, NO_COLOR unset or empty, and
    // output to a terminal. The first two rows meet them, and each later row breaks exactly one.
    const Case cases[] = {
        { false, nullptr, true, true },
        { false, "", true, true },   // NO_COLOR counts only with a value
        { false, "1", true, false },
        { true, nullptr, true, false },
        { false, nullptr, false, false },   // a pipe or the journal
    };

    // The variable's value is passed in as an argument, so the test does not depend on the
    // environment it runs in. A null value is replaced before printing, because streaming a null
    // char pointer is undefined.
    for (const auto& c : cases)
        EXPECT_EQ (console::colourWanted (c.askedOff, c.noColor, c.terminal), c.colour)
            << c.askedOff << " " << (c.noColor ? c.noColor : "(unset)") << " " << c.terminal;
}

//==============================================================================
TEST (LampConsole, TheLineOfADatagramSaysWhatCameWhatWentBackAndFromWhom)
{
    // Fills in what most rows share and lets each row change only the fields it is about, so a row
    // shows just what makes its line different.
    const auto heard = [] (auto change)
    {
        Heard h;
        h.localPort = 4212;
        h.from = "127.0.0.1:50000";
        h.studio = 1;
        change (h);
        return h;
    };

    struct Case
    {
        const char* what;
        Heard heard;
        bool colour;
        std::string line;   // after the time of day
    };

    // The parts of a line keep a fixed order: port, what came, the answer after an arrow, remarks
    // in brackets, and the sender last. A state is named from the light and other messages from
    // the shown text.
    const std::vector<Case> cases {
        { "a state on the studio's port", heard ([] (Heard& h)
                                                 {
                                                     h.localPort = 4300;
                                                     h.light = Light::recording;
                                                 }),
          false, "  :4300  REC  from 127.0.0.1:50000" },
        { "in colour", heard ([] (Heard& h)
                              {
                                  h.localPort = 4300;
                                  // With colour on, the escape codes surround only the word REC.
                                  // The rest of the line is the same as without colour.
                                  h.light = Light::recording;
                              }),
          true, "  :4300  \033[1;31mREC\033[0m  from 127.0.0.1:50000" },
        { "a state for another studio", heard ([] (Heard& h)
                                               {
                                                   h.localPort = 4303;
                                                   h.light = Light::playing;
                                                   h.ignored = true;
                                                   // The remark names the lamp's own studio, here 2,
                                                   // and not the studio the message was meant for.
                                                   h.studio = 2;
                                               }),
          false, "  :4303  PLAY  (ignored: not studio 2's port)  from 127.0.0.1:50000" },
        { "a probe and its answer", heard ([] (Heard& h)
                                           {
                                               h.shown = "PING";
                                               h.reply = "TOLVO_IP:127.0.0.1";
                                           }),
          false, "  :4212  PING  -> TOLVO_IP:127.0.0.1  from 127.0.0.1:50000" },
        { "an answer held back", heard ([] (Heard& h)
                                        {
                                            h.shown = "PING";
                                            h.reply = "TOLVO_IP:127.0.0.1";
                                            // The answer stays filled in although it was not sent,
                                            // so the line can show what was held back. A lost
                                            // answer is shown in the same way.
                                            h.replyHeld = true;
                                        }),
          false, "  :4212  PING  -> TOLVO_IP:127.0.0.1  (held, too many replies to this sender)  from 127.0.0.1:50000" },
        { "an answer lost on purpose", heard ([] (Heard& h)
                                              {
                                                  h.shown = "BRIGHT:40";
                                                  h.reply = "BRIGHT:OK40";
                                                  h.replyLost = true;
                                              }),
          false, "  :4212  BRIGHT:40  -> BRIGHT:OK40  (lost)  from 127.0.0.1:50000" },
        { "a reset", heard ([] (Heard& h)
                            {
                                h.shown = "RESET";
                                h.backToSetup = true;
                            }),
          false, "  :4212  RESET  (back to setup mode)  from 127.0.0.1:50000" },
        { "nothing to answer", heard ([] (Heard& h)
                                      {
                                          h.shown = "CFG:OK";
                                      }),
          false, "  :4212  CFG:OK  from 127.0.0.1:50000" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto line = console::heardLine (c.heard, c.colour);
        // Stops here if the line is too short, because substr (12) throws when the string has
        // fewer than 12 characters.
        ASSERT_GT (line.size(), 12u) << line;

        // "HH:MM:SS.mmm", which scripts read.
        const auto time = line.substr (0, 12);

        // The time itself changes from run to run, so only its shape is checked: colons at
        // positions 2 and 5, a dot at 8, digits elsewhere. The cast is needed because isdigit is
        // undefined for negative values.
        for (size_t i = 0; i < time.size(); ++i)
            EXPECT_TRUE (i == 2 || i == 5 ? time[i] == ':' : i == 8 ? time[i] == '.'
                                                                    : std::isdigit ((unsigned char) time[i]) != 0)
                << line;

        EXPECT_EQ (line.substr (12), c.line);
    }
}

TEST (LampConsole, BothProgramsReadTheSharedOptionsAlike)
{
    struct Read
    {
        LampSetup lamp;
        console::ProgramOptions program;
        // Stands for an option that only one of the programs has, and shows that such options can
        // be mixed with the shared ones.
        std::string own;
    };

    struct Case
    {
        std::vector<std::string> arguments;
        std::optional<std::string> error;   // the UsageError's message
        // Used only in rows without an expected error; the other rows leave it null.
        std::function<bool (const Read&)> read;
    };

    // Numbers are refused outside their range and when followed by other characters, and the
    // message repeats the range and the text given. studioGiven tells a default studio 1 from one
    // that was asked for. An option that neither the shared reader nor the program knows is an
    // error.
    const std::vector<Case> cases {
        { { "--address", "192.168.4.1", "--config-port", "4390", "--studio", "3", "--all-studios", "--announce-ms", "500",
            "--announce-target", "192.168.4.255", "--duration", "1.5", "--no-color" },
          std::nullopt,
          [] (const Read& r)
          {
              return r.lamp.address == "192.168.4.1" && r.lamp.configPort == 4390 && r.lamp.studio == 3 && r.program.studioGiven
                  && r.lamp.allStudios && r.lamp.announceIntervalMs == 500 && r.lamp.announceTarget == "192.168.4.255"
                  && r.program.durationSeconds == 1.5 && r.program.noColour && r.own.empty();
          } },
        { {}, std::nullopt, [] (const Read& r)
          {
              return r.lamp.address == "127.0.0.1" && r.lamp.configPort == 4212 && r.lamp.studio == 1 && ! r.program.studioGiven
                  && ! r.lamp.allStudios && r.lamp.announceIntervalMs == 700 && r.program.durationSeconds == 0.0 && ! r.program.noColour;
          } },
        { { "--own", "7", "--studio", "2" }, std::nullopt, [] (const Read& r)
          {
              return r.own == "7" && r.lamp.studio == 2 && r.lamp.address == "127.0.0.1";
          } },
        { { "--studio", "6" }, "--studio wants a number 1..5, got \"6\"", nullptr },
        { { "--studio", "2x" }, "--studio wants a number 1..5, got \"2x\"", nullptr },
        { { "--config-port", "0" }, "--config-port wants a number 1..65535, got \"0\"", nullptr },
        { { "--announce-ms", "-1" }, "--announce-ms wants a number 0..3600000, got \"-1\"", nullptr },
        { { "--duration", "soon" }, "--duration wants a number 0..1e+06, got \"soon\"", nullptr },
        { { "--address" }, "--address needs a value", nullptr },
        { { "--own" }, "--own needs a value", nullptr },
        { { "--fail-join" }, "unknown option --fail-join", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.empty() ? std::string ("(none)") : c.arguments.front());
        // The first word takes the place of the program's name, as in a real argv.
        std::vector<std::string> words { "lamp" };
        words.insert (words.end(), c.arguments.begin(), c.arguments.end());
        // These pointers refer to the characters held in words, so words must be complete before
        // they are taken and must outlive the call.
        std::vector<char*> argv;

        for (auto& w : words)
            argv.push_back (w.data());

        Read r;
        r.lamp.announceIntervalMs = 700;   // the program's own default stays unless given

        try
        {
            // The callback returns true when it has taken an option and false to leave it unknown,
            // which is how --fail-join ends up refused.
            console::readOptions ((int) argv.size(), argv.data(), r.lamp, r.program,
                                  [&r] (const std::string& option, const std::function<std::string()>& value)
                                  {
                                      if (option != "--own")
                                          return false;

                                      // Fetching the value also reports a missing one: with --own
                                      // as the last word, the error comes from this call, so the
                                      // program needs no check of its own.
                                      r.own = value();
                                      return true;
                                  });

            // Leaves the test when an error was expected but none came, before the null read
            // function of such a row could be called.
            ASSERT_FALSE (c.error.has_value()) << "accepted";
            EXPECT_TRUE (c.read (r));
        }
        catch (const console::UsageError& e)
        {
            // Also covers an unexpected error in a row that should be accepted: its message is
            // compared with no value, so the check fails and prints it.
            EXPECT_EQ (std::optional<std::string> (e.message), c.error);
        }
    }
}

TEST (LampConsole, AddressesAreRefusedForWhatTheyAreBeforeWhereTheyAre)
{
    // Inside the private namespace any address may be used: only what it is can be wrong.
    using Given = std::vector<console::GivenAddress>;
    const auto standAt = AddressUse::standAt, announceTo = AddressUse::announceTo;

    // The addresses are checked in the order given and the first bad one is reported. In the last
    // row both are bad, and the message must be about --address.
    const std::vector<std::pair<Given, std::optional<std::string>>> cases {
        { { { "--address", "127.0.0.1", standAt }, { "--announce-target", "127.0.0.1", announceTo } }, std::nullopt },
        { { { "--address", "192.168.4.1", standAt }, { "--announce-target", "255.255.255.255", announceTo } }, std::nullopt },
        { { { "--address", "0.0.0.0", standAt } }, "--address refused: 0.0.0.0 is not one address" },
        { { { "--address", "255.255.255.255", standAt } }, "--address refused: 255.255.255.255 is the broadcast address" },
        { { { "--address", "127.0.0.1", standAt }, { "--announce-target", "224.0.0.1", announceTo } },
          "--announce-target refused: 224.0.0.1 is a multicast address" },
        { { { "--address", "lamp.local", standAt }, { "--http-address", "0.0.0.0", standAt } },
          "--address refused: lamp.local is not an IPv4 address" },
    };

    for (const auto& [given, refusal] : cases)
    {
        SCOPED_TRACE (given.back().address);

        try
        {
            console::checkAddresses (given, false, "--studio-network");
            // Reached only when nothing was thrown, so a row that expects a refusal fails here.
            EXPECT_EQ (refusal, std::nullopt) << "accepted";
        }
        catch (const console::UsageError& e)
        {
            ASSERT_TRUE (refusal.has_value()) << e.message;
            // Compares only the start of the message, which may go on with further advice.
            // Searching backwards from position 0 can match nowhere else, so a result of 0 means
            // the message begins with the expected text.
            EXPECT_EQ (e.message.rfind (*refusal, 0), 0u) << e.message;
            // The options themselves were well formed, so the error asks for no usage text.
            EXPECT_FALSE (e.showUsage);
        }
    }
}
