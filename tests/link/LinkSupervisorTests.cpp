// The link's decisions on their own: events and facts in, actions out, no socket and no
// clock. What reaches a real lamp through the sockets is tested in SupervisorTests.
#include "link/LinkSupervisor.h"
#include "protocol/LampTimings.h"
#include "window/StatusTexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    using Strings = std::vector<std::string>;
    namespace Act = LinkAction;

    // Any value well above the ages the tables subtract would do: it keeps t minus an age
    // positive, and it keeps "heard at t" apart from a lastSeenMs of 0, which is what the
    // announcement test expects when nothing counted.
    constexpr std::int64_t t = 1'000'000;
    // The saved lamp, a second lamp, a host nobody asked, and the setup address that counts as the
    // default one in the Wi-Fi details test. All four are valid unicast addresses, so a row that
    // expects nothing is not refused for a malformed address.
    const std::string lamp = "10.0.0.7", other = "10.0.0.8", stranger = "10.0.0.9", setup = "192.168.4.1";
    const std::string cfg = ":" + std::to_string (LampProtocol::configPort);

    // Written with its colon, as Render::operator() for a Send prints it, so an expected line is
    // simply address + port + " " + text.
    std::string port (int studio) { return ":" + std::to_string (LampProtocol::statePortOf (studio)); }

    // The switch has no default, so a compiler that warns about unhandled enumerators can point at
    // a new setting here. The "?" is reached only by a value outside the enumeration.
    const char* nameOf (LampProtocol::Setting s)
    {
        switch (s)
        {
            case LampProtocol::Setting::brightness: return "brightness";
            case LampProtocol::Setting::mode: return "mode";
            case LampProtocol::Setting::studio: return "studio";
        }

        return "?";
    }

    // Each action as one line, so a table row reads as what the owner will do.
    struct Render
    {
        // std::visit needs an overload for each alternative of the action variant, so a new kind
        // of action must get its line here before these tests compile. The wording is compared
        // literally in the tables: changing one means changing both.
        std::string operator() (const Act::Send& a) const { return "send " + a.address.toStdString() + ":" + std::to_string (a.port) + " " + a.text.toStdString(); }
        std::string operator() (const Act::Show& a) const { return "show " + a.text.toStdString(); }
        std::string operator() (const Act::Save&) const { return "save"; }
        std::string operator() (const Act::Identify& a) const { return "identify " + a.address.toStdString(); }
        std::string operator() (const Act::Adopt& a) const { return std::string ("adopt ") + nameOf (a.setting) + " " + std::to_string (a.value); }
        std::string operator() (const Act::MarkPending& a) const { return std::string ("pending ") + nameOf (a.setting); }
        std::string operator() (const Act::StudioPushed&) const { return "studio pushed"; }
        std::string operator() (const Act::TellHeard& a) const { return "heard " + a.address.toStdString(); }
        std::string operator() (const Act::TellAnswered& a) const { return "answered " + a.address.toStdString() + " " + std::to_string (a.number); }
        std::string operator() (const Act::TellReconfigured& a) const { return "reconfigured " + a.address.toStdString() + " " + std::to_string (a.studio); }
        // Whatever is not a probe claim reads as queries, so a third kind of claim would be shown
        // as "ask queries" until it gets a name of its own here.
        std::string operator() (const Act::Ask& a) const { return a.claim == Act::Claim::probe ? "ask probe" : "ask queries"; }
    };

    // The order of the actions is kept, so each comparison also checks their sequence, for example
    // that "identify" comes before "save". An empty result means the supervisor asked its owner
    // for nothing.
    Strings said (const LinkActions& actions)
    {
        Strings lines;

        for (auto& action : actions)
            lines.push_back (std::visit (Render {}, action));

        return lines;
    }

    // Studio 0 means all studios. It has no state port of its own, so espPort falls back to that
    // of studio 1. The brightness of 60 and the mode of 1 come back in the push test as BRIGHT:60
    // and MODE:1. The byUser flags keep their defaults, and a test that needs them sets them
    // afterwards.
    LinkFacts factsAt (const std::string& espIp, int studio = 2)
    {
        LinkFacts f;
        f.espIp = espIp;
        f.setupIp = setup;
        f.setupPort = LampProtocol::configPort;
        f.studio = studio;
        f.espPort = LampProtocol::statePortOf (studio == 0 ? 1 : studio);
        f.brightness = 60;
        f.mode = 1;
        return f;
    }

    // Goes through the real parser, so a row such as "HELLO" also covers what becomes of text that
    // is no known reply.
    LampProtocol::Reply reply (const char* text) { return LampProtocol::parseReply (text); }

    // A supervisor whose lamp at `espIp` just answered from there: it is online.
    LinkSupervisor linkedTo (const LinkFacts& facts)
    {
        // The CFG:OK comes from the saved address itself, so it counts without a detailsLeft()
        // before it. Its actions are dropped. The edge of the link coming up is still unread on
        // return: the first look() of the caller reports it.
        LinkSupervisor s;
        s.restart (t);
        s.heardReply (facts, facts.espIp, reply ("CFG:OK"), t);
        return s;
    }
}

TEST (LinkSupervisor, RepliesCountFromTheAddressesAskedAndTheDetailsAnswerFromANewOneShortlyAfter)
{
    struct Case
    {
        std::string sender;
        const char* text;
        std::int64_t detailsLeftAgo;   // -1: no details sent
        Strings expected;
    };

    // The window includes its last millisecond: a CFG:OK from the stranger exactly `window` after
    // the details left is taken, one at window + 1 is not.
    const auto window = LampTimings::detailsAnswerWindowMs;
    const Case cases[] = {
        { setup, "TOLVO_IP:10.0.0.8", -1, { "heard " + setup, "identify " + other, "save", "show " + StatusTexts::foundByPing (other).toStdString() } },
        { lamp, "CFG:ERR", -1, { "heard " + lamp, "show " + StatusTexts::joinFailed().toStdString() } },
        { lamp, "CFG:ERR wrong password", -1, { "heard " + lamp, "show wrong password" } },
        { stranger, "TOLVO_IP:10.0.0.9", -1, {} },   // nobody asked that host
        { stranger, "BRIGHT:OK 10", 1'000, {} },     // only the details' answer may come from elsewhere
        { stranger, "CFG:OK", -1, {} },
        { stranger, "CFG:OK", window + 1, {} },
        { stranger, "CFG:OK", window, { "heard " + stranger, "identify " + stranger, "show " + StatusTexts::connected (stranger).toStdString() } },
        { stranger, "CFG:ERR", 1'000, { "heard " + stranger, "show " + StatusTexts::joinFailed().toStdString() } },
        { "not an address", "CFG:OK", 1'000, {} },
        { lamp, "HELLO", -1, {} },
    };

    for (const auto& c : cases)
    {
        LinkSupervisor s;
        s.restart (t);

        // Age 0 would be a real send at t, so only a negative age skips this call and leaves the
        // supervisor with no window open.
        if (c.detailsLeftAgo >= 0)
            s.detailsLeft (t - c.detailsLeftAgo);

        EXPECT_EQ (said (s.heardReply (factsAt (lamp), c.sender, reply (c.text), t)), c.expected) << c.sender << " " << c.text;
    }
}

TEST (LinkSupervisor, OneAnswerPerDetailsSend)
{
    LinkSupervisor s;
    s.restart (t);
    s.detailsLeft (t);

    const auto facts = factsAt (lamp);
    EXPECT_FALSE (said (s.heardReply (facts, stranger, reply ("CFG:OK"), t + 10)).empty());
    EXPECT_EQ (said (s.heardReply (facts, other, reply ("CFG:OK"), t + 20)), Strings {});

    // The lamp moved to where the details sent it, left without OFF at the old address.
    EXPECT_EQ (s.takeMovedFrom(), juce::String (lamp));
    // Reading the old address also clears it, so an owner that asks after each event handles one
    // move once.
    EXPECT_EQ (s.takeMovedFrom(), juce::String());
}

TEST (LinkSupervisor, AnswersAreTakenOnlyWhereTheUserDidNotChoose)
{
    // "answered" passes on the number as the lamp gave it, while "adopt" carries the value fit for
    // use: 900 is reported as 900 and adopted as 100. A 0 for the brightness and a 9 for the
    // studio are reported but not adopted. An answer from the setup address is heard and may be
    // adopted, but gives no "answered" line.
    struct Case
    {
        const char* what;
        std::string sender;
        const char* text;
        int studio;
        bool byUser;
        Strings expected;
    };

    const Case cases[] = {
        { "brightness", lamp, "BRIGHT:OK 42", 2, false, { "heard " + lamp, "answered " + lamp + " 42", "adopt brightness 42", "save" } },
        { "brightness chosen", lamp, "BRIGHT:OK 42", 2, true, { "heard " + lamp, "answered " + lamp + " 42" } },
        { "brightness above the limit", lamp, "BRIGHT:OK 900", 2, false, { "heard " + lamp, "answered " + lamp + " 900", "adopt brightness 100", "save" } },
        { "brightness 0", lamp, "BRIGHT:OK 0", 2, false, { "heard " + lamp, "answered " + lamp + " 0" } },
        { "studio", lamp, "STUDIO:OK 3", 2, false, { "heard " + lamp, "answered " + lamp + " 3", "adopt studio 3", "save" } },
        { "studio 9", lamp, "STUDIO:OK 9", 2, false, { "heard " + lamp, "answered " + lamp + " 9" } },
        { "studio under all studios", lamp, "STUDIO:OK 3", 0, false, { "heard " + lamp, "answered " + lamp + " 3" } },
        { "mode from the setup address", setup, "MODE:OK 1", 2, false, { "heard " + setup, "adopt mode 1", "save" } },
        { "mode chosen", lamp, "MODE:OK 0", 2, true, { "heard " + lamp, "answered " + lamp + " 0" } },
    };

    for (const auto& c : cases)
    {
        auto facts = factsAt (lamp, c.studio);
        // All three flags are set together, so a row with byUser shows that its setting is held
        // back, not which flag held it.
        facts.brightnessByUser = facts.modeByUser = facts.studioByUser = c.byUser;
        // No restart() here: learning from an answer does not depend on a search having begun.
        LinkSupervisor s;
        EXPECT_EQ (said (s.heardReply (facts, c.sender, reply (c.text), t)), c.expected) << c.what;
    }
}

TEST (LinkSupervisor, ProbesWhenGrantedWhileNotOnlineAndDeclaresNotFoundOnce)
{
    auto facts = factsAt (lamp);
    LinkSupervisor s;
    s.restart (t);

    // Probing takes two steps: look() only asks for the claim, and the pings come out of claimed()
    // once the owner reports it granted. A refusal sends nothing, and the next look() asks again.
    EXPECT_EQ (said (s.look (facts, t)), Strings { "ask probe" });
    EXPECT_EQ (said (s.claimed (facts, Act::Claim::probe, false, t)), Strings {});
    EXPECT_EQ (said (s.claimed (facts, Act::Claim::probe, true, t)), (Strings { "send " + setup + cfg + " PING", "send " + lamp + cfg + " PING" }));

    // With no saved lamp, or one at the setup address, only the setup address is probed.
    for (const auto& espIp : { std::string(), setup })
        EXPECT_EQ (said (s.claimed (factsAt (espIp), Act::Claim::probe, true, t)), Strings { "send " + setup + cfg + " PING" }) << espIp;

    // The saved lamp stays silent: not found once the timeout has passed since the search began.
    EXPECT_EQ (said (s.look (facts, t + LampTimings::lampTimeoutMs)), Strings { "ask probe" });
    // The comparison is strict: at exactly lampTimeoutMs the lamp is still awaited, one
    // millisecond later it is declared missing. The look after that no longer shows the text, so
    // it does not overwrite the status on every tick.
    EXPECT_EQ (said (s.look (facts, t + LampTimings::lampTimeoutMs + 1)), (Strings { "ask probe", "show " + StatusTexts::notFound().toStdString() }));
    EXPECT_EQ (said (s.look (facts, t + LampTimings::lampTimeoutMs + 2)), Strings { "ask probe" });

    // Online, nothing is probed; silent too long, it is offline and searched for again.
    auto linked = linkedTo (facts);
    // Uses up the edge of the link coming up, whose actions would otherwise appear in the next
    // look and hide that an online link does not probe.
    linked.look (facts, t);
    EXPECT_EQ (said (linked.look (facts, t + 1)), Strings {});
    // The lamp was last heard at t, so this is the first millisecond past the timeout. This look
    // only takes the link down and says so; the probe is asked for by the next one, at + 2.
    EXPECT_EQ (said (linked.look (facts, t + LampTimings::lampTimeoutMs + 1)), Strings { "show " + StatusTexts::notFound().toStdString() });
    EXPECT_FALSE (linked.online);
    EXPECT_EQ (said (linked.look (facts, t + LampTimings::lampTimeoutMs + 2)), Strings { "ask probe" });
}

TEST (LinkSupervisor, ALinkComingUpPushesWhatTheUserChoseAndOneInstanceAsksTheRest)
{
    auto facts = factsAt (lamp);
    facts.brightnessByUser = true;

    // The first instance is granted the queries and asks what the user did not choose.
    auto first = linkedTo (facts);
    // The chosen brightness is marked pending to be pushed to the lamp, which is why claimed()
    // below asks for MODE and STUDIO and leaves out BRIGHT.
    EXPECT_EQ (said (first.look (facts, t)), (Strings { "pending brightness", "ask queries" }));
    EXPECT_TRUE (first.takeCameUp());
    EXPECT_FALSE (first.takeCameUp());
    EXPECT_EQ (said (first.claimed (facts, Act::Claim::queries, true, t)), (Strings { "send " + lamp + cfg + " MODE?", "send " + lamp + cfg + " STUDIO?" }));
    // The instance that asks hears the lamp's replies itself through heardReply(), so it does not
    // wait for a shared round.
    EXPECT_FALSE (first.awaitsAnswers());
    EXPECT_EQ (said (first.look (facts, t + 100)), Strings {});   // no second edge while up

    // A second one is refused and takes the round the first asked, as its answers come in.
    auto second = linkedTo (facts);
    second.look (facts, t + 50);
    EXPECT_EQ (said (second.claimed (facts, Act::Claim::queries, false, t + 50)), Strings {});
    ASSERT_TRUE (second.awaitsAnswers());

    // A fresh round holds no answers, and the supervisor must tell that from an answer of 0: the
    // untouched round gives nothing, while mode = 0 below is adopted. Each answer is taken once,
    // as it appears, and the wait ends when mode and studio are both in, since the brightness was
    // chosen.
    LampDirectory::Answers round;
    round.askedMs = t;
    EXPECT_EQ (said (second.takeAnswers (facts, round, t + 100)), Strings {});
    round.mode = 0;
    EXPECT_EQ (said (second.takeAnswers (facts, round, t + 200)), (Strings { "adopt mode 0", "save" }));
    round.studio = 4;
    EXPECT_EQ (said (second.takeAnswers (facts, round, t + 300)), (Strings { "adopt studio 4", "save" }));
    EXPECT_FALSE (second.awaitsAnswers());

    // A round asked long before this link came up is not this link's: once the wait is
    // over, it asks itself what is still unanswered, as the round the others take.
    auto late = linkedTo (facts);
    late.look (facts, t + 10'000);
    late.claimed (facts, Act::Claim::queries, false, t + 10'000);
    // The round now holds every answer this instance lacks, yet it was asked at t, 10 s before the
    // link was looked at. The age alone must keep it from being taken.
    round.mode = round.studio = 1;
    EXPECT_EQ (said (late.takeAnswers (facts, round, t + 10'000 + LampTimings::queryAnswerMs - 1)), Strings {});
    // The wait ends at exactly queryAnswerMs, unlike the lamp timeout, which must be exceeded. The
    // questions leave together with the claim instead of after it.
    EXPECT_EQ (said (late.takeAnswers (facts, round, t + 10'000 + LampTimings::queryAnswerMs)),
               (Strings { "ask queries", "send " + lamp + cfg + " MODE?", "send " + lamp + cfg + " STUDIO?" }));
    // The questions are already out, so the grant that follows must not send them a second time.
    EXPECT_EQ (said (late.claimed (facts, Act::Claim::queries, true, t + 10'000 + LampTimings::queryAnswerMs)), Strings {});
}

TEST (LinkSupervisor, AllStudiosLearnsNothingAndPushesOnlyAChosenStudio)
{
    struct Case
    {
        bool studioByUser;
        Strings expected;
    };

    const Case cases[] = {
        { false, { "ask queries" } },   // brightness and mode are learned
        { true, { "pending studio", "ask queries" } },
    };

    for (const auto& c : cases)
    {
        // With studio 0 a lamp's own studio number has no single setting to go into, so STUDIO? is
        // missing from the queries in both rows, whether or not the user chose.
        auto facts = factsAt (lamp, 0);
        facts.studioByUser = c.studioByUser;
        auto s = linkedTo (facts);
        EXPECT_EQ (said (s.look (facts, t)), c.expected) << c.studioByUser;
        EXPECT_EQ (said (s.claimed (facts, Act::Claim::queries, true, t)), (Strings { "send " + lamp + cfg + " BRIGHT?", "send " + lamp + cfg + " MODE?" }));
    }
}

TEST (LinkSupervisor, PushesReachTheLampsThisInstanceConfiguresAndTheStudioWaitsForADarkLamp)
{
    // The pushes are, in order, brightness, mode, studio, and whether the lamp is lit for another
    // studio's take. That last flag holds back the studio alone, and only where there is a lamp:
    // the check after the table sets it with no lamp known, and the studio still goes out.
    struct Case
    {
        const char* what;
        int studio;
        LinkPushes pushes;
        Strings expected;
    };

    const std::vector<juce::String> lamps { lamp, other };
    // Each lamp hears the text on its state port and on the configuration port, the setup address
    // on the latter only. With two lamps that makes five sends and one save.
    const auto toLamps = [] (const std::string& text, int studio)
    {
        return Strings { "send " + lamp + port (studio) + " " + text, "send " + lamp + cfg + " " + text,
                         "send " + other + port (studio) + " " + text, "send " + other + cfg + " " + text,
                         "send " + setup + cfg + " " + text, "save" };
    };

    // In all studios only the saved lamp is addressed, once on each studio's state port, and the
    // second lamp in the list hears nothing. The five sends plus the configuration port, the setup
    // address and the save make eight actions.
    Strings allFive;

    for (int studio = 1; studio <= 5; ++studio)
        allFive.push_back ("send " + lamp + port (studio) + " MODE:1");

    allFive.insert (allFive.end(), { "send " + lamp + cfg + " MODE:1", "send " + setup + cfg + " MODE:1", "save" });

    const Case cases[] = {
        { "nothing pending", 2, {}, {} },
        { "brightness", 2, { true, false, false, false }, toLamps ("BRIGHT:60", 2) },
        { "mode in all studios: its own lamp, all five ports", 0, { false, true, false, false }, allFive },
        { "studio", 3, { false, false, true, false }, { "send " + lamp + cfg + " STUDIO:3", "send " + setup + cfg + " STUDIO:3", "studio pushed", "reconfigured " + lamp + " 3", "save" } },
        { "studio while its lamp is lit for another studio's take", 3, { false, false, true, true }, {} },
    };

    // push() is static: it decides from the facts, flags and lamps passed in, so the owner has to
    // clear what was pending and carry out "studio pushed" itself.
    for (const auto& c : cases)
        EXPECT_EQ (said (LinkSupervisor::push (factsAt (lamp, c.studio), c.pushes, lamps)), c.expected) << c.what;

    // With no lamp yet, the setup address hears the studio, and it is pushed.
    EXPECT_EQ (said (LinkSupervisor::push (factsAt ({}, 3), { false, false, true, true }, {})),
               (Strings { "send " + setup + cfg + " STUDIO:3", "studio pushed", "save" }));
}

TEST (LinkSupervisor, WifiDetailsGoOnlyWhereALampWasHeard)
{
    // Typed details need the lamp to have been heard at some time, stored ones need it heard
    // lately. A setup address named by a project gets typed details at once, but stored ones only
    // while it is fresh; the default setup address gets both regardless.
    struct Case
    {
        const char* what;
        std::string setupIp;
        bool typedNow;
        LampHeard atSetup, atLamp;
        Strings to;
    };

    // The first flag says heard at all, the second heard lately. The studio number, last, plays no
    // part in where the details go.
    const LampHeard never {}, heardLongAgo { true, false, 0 }, fresh { true, true, 0 };
    const std::string named = "10.0.0.50";   // a setup address a project names

    const Case cases[] = {
        { "typed: the setup address, and the lamp once heard", setup, true, never, heardLongAgo, { setup, lamp } },
        { "typed: not to a lamp address never heard", setup, true, never, never, { setup } },
        { "typed: a named setup address", named, true, never, never, { named } },
        { "kept: the default setup address", setup, false, never, heardLongAgo, { setup } },
        { "kept: the lamp heard lately", setup, false, never, fresh, { setup, lamp } },
        { "kept: a named setup address heard lately", named, false, fresh, never, { named } },
        { "kept: a named setup address not heard lately", named, false, heardLongAgo, heardLongAgo, {} },
    };

    for (const auto& c : cases)
    {
        auto facts = factsAt (lamp);
        facts.setupIp = c.setupIp;
        Strings expected;

        // The setup address comes first in each row, and the details go to the configuration port
        // only. An empty list leaves `expected` empty: the details then go nowhere.
        for (auto& address : c.to)
            expected.push_back ("send " + address + cfg + " CFG");

        EXPECT_EQ (said (LinkSupervisor::wifiDetails (facts, "CFG", c.typedNow, c.atSetup, c.atLamp)), expected) << c.what;
    }
}

TEST (LinkSupervisor, AnnouncementsIdentifyOnlyTheStudiosLampAndASavedLampKeepsItsPlace)
{
    // A second lamp of the studio gets the place in two ways: the saved lamp was heard and then
    // fell silent, whatever the age of the search, or it was never heard and the search is older
    // than the timeout. At exactly the timeout the saved lamp is still awaited.
    struct Case
    {
        const char* what;
        int studio;
        LampHeard lampHeard;        // what the voice heard from the saved lamp
        std::int64_t sinceSearch;   // how long ago the search began
        std::string from;
        int announced;
        Strings expected;
        bool keepsLinkUp = false;   // a second lamp of the studio: heard, not identified
    };

    const auto timeout = LampTimings::lampTimeoutMs;
    // Unlike a reply, an announcement gives no "heard" line.
    const auto found = [] (const std::string& address)
    {
        return Strings { "identify " + address, "save", "show " + StatusTexts::foundByAnnouncement (address).toStdString() };
    };
    // The 2 is the studio the saved lamp last spoke for. In all studios it decides who may replace
    // a silent lamp: an announcement of studio 2 from a new address is taken for the same lamp,
    // one of studio 3 is not.
    const LampHeard never {}, fresh { true, true, 2 }, silent { true, false, 2 };

    const Case cases[] = {
        { "the saved lamp", 2, never, 0, lamp, 2, found (lamp) },
        { "another studio's lamp", 2, silent, timeout + 1, other, 3, {} },
        { "a second lamp while the first is fresh", 2, fresh, timeout + 1, other, 2, {}, true },
        { "a second lamp while the saved one is awaited", 2, never, timeout, other, 2, {}, true },
        { "a second lamp once the saved one was never heard", 2, never, timeout + 1, other, 2, found (other) },
        { "a second lamp once the first fell silent", 2, silent, 0, other, 2, found (other) },
        { "all studios: the known lamp, whatever studio", 0, fresh, 0, lamp, 5, found (lamp) },
        { "all studios: another lamp", 0, silent, timeout + 1, other, 3, {} },
        { "all studios: the known lamp moved here", 0, silent, timeout + 1, other, 2, found (other) },
    };

    for (const auto& c : cases)
    {
        LinkSupervisor s;
        // Puts the start of the search in the past, so the announcement itself can arrive at t in
        // each row.
        s.restart (t - c.sinceSearch);
        const auto actions = s.heardAnnouncement (factsAt (lamp, c.studio), c.lampHeard, { c.from, c.announced }, t);
        EXPECT_EQ (said (actions), c.expected) << c.what;

        // A lamp that takes the saved one's place leaves it without OFF; a second lamp keeps the link up.
        EXPECT_EQ (s.takeMovedFrom(), juce::String (c.from != lamp && ! c.expected.empty() ? lamp : "")) << c.what;
        // Being heard and being online are separate: a second lamp refreshes lastSeenMs without
        // bringing the link online, while a lamp of another studio leaves both untouched, with
        // lastSeenMs at 0.
        EXPECT_EQ (s.lastSeenMs, c.keepsLinkUp || ! c.expected.empty() ? t : 0) << c.what;
        EXPECT_EQ (s.online, ! c.expected.empty()) << c.what;
    }
}
