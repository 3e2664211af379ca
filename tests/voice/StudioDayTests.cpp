#include "voice/Farewell.h"
#include "support/TestSupport.h"
#include "protocol/LampTimings.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

// A studio day in driven time: instances of the plug-in (the real link, voice and arbiter,
// their sockets on loopback) and simulated lamps, under a seeded random schedule of takes,
// playback, exports, instances added and removed, studio and all-studios switches, lamps
// that reboot, move or lose their announcements, the machine sleeping, and another machine
// playing on the room's lamp. After every tick the lamps' logs are checked against what the
// engineers rely on. A failure names its seed; TOLVO_DAY_SEED=<seed> replays it, and
// TOLVO_DAY_HOURS sets the length (the suite runs a few hours; longer runs find more).
namespace
{
    using Strings = std::vector<std::string>;

    constexpr std::int64_t tickMs = 100;
    constexpr int unusedStudio = 5;   // no instance is ever put in it: only all-studios mode reaches it

    enum class Transport
    {
        stopped,
        playing,
        recording,
        exporting   // offline: the host renders with its transport rolling, no block counts
    };

    struct Lamp
    {
        const char* name = "";
        std::string address;
        int studio = 1;
        std::unique_ptr<lampsim::Simulator> sim;
        std::int64_t downUntil = 0;     // rebooting, or off the network
        std::int64_t silentUntil = 0;   // its announcements are lost on the way
        std::int64_t upSince = 0;
        int studioSeen = 0;   // its studio at the last check, and since when
        std::int64_t studioSince = 0;
        std::int64_t lastAnnouncedMs = -1'000'000;
        int announcedStudio = 0;
        std::string ours = "REC:0";              // what this process last made it show (a reboot clears it)
        std::deque<std::int64_t> recentFromUs;   // arrival times in the last minute
        std::deque<std::string> lastHeard;       // for the report of a failure
    };

    struct Instance
    {
        std::unique_ptr<TolvoAudioProcessor> p;
        Transport transport = Transport::stopped;
        std::int64_t lastLightMs = -1'000'000;   // when its audio last played or recorded
    };

    class StudioDay
    {
    public:
        explicit StudioDay (std::uint32_t s) : seed (s), rng (s) {}

        // Runs the day; returns the first broken promise, with when and what led to it.
        std::string run (std::int64_t minutes)
        {
            addLamp ("room", "127.0.0.21", 1);
            addLamp ("door", "127.0.0.22", 1);
            addLamp ("studio 2", "127.0.0.23", 2);
            addLamp ("unused studio", "127.0.0.24", unusedStudio);
            addInstance();

            for (const auto end = now + minutes * 60'000; now < end && failure.empty(); now += tickMs)
            {
                if ((now - start) % 1'000 == 0)
                    schedule();

                tick();
            }

            if (! failure.empty())
            {
                std::ostringstream out;
                out << "seed " << seed << " at " << (double) (now - start) / 1000.0 << " s: " << failure << "\nlast events:";

                for (auto& e : events)
                    out << "\n  " << e;

                return out.str();
            }

            return {};
        }

        int takes = 0, moves = 0, reboots = 0, silences = 0, sleeps = 0, switches = 0;

    private:
        //==============================================================================
        void note (const std::string& what)
        {
            std::ostringstream out;
            out << (double) (now - start) / 1000.0 << " s: " << what;
            events.push_back (out.str());

            if (events.size() > 25)
                events.pop_front();
        }

        void fail (const std::string& what, const Lamp* lamp = nullptr)
        {
            if (! failure.empty())
                return;

            std::ostringstream out;
            out << what;

            if (lamp != nullptr)
            {
                out << "\nwhat it heard last:";

                for (auto& line : lamp->lastHeard)
                    out << "\n  " << line;
            }

            out << "\ninstances now:";

            for (size_t n = 0; n < instances.size(); ++n)
            {
                auto& i = instances[n];
                out << "\n  " << n << ": studio " << i.p->config.studio.load() << ", " << transportName (i.transport) << ", lamp "
                    << i.p->config.espIp << (i.p->link.espOnline.load() ? " (linked)" : " (no link)");
            }

            if (! instances.empty())
            {
                out << "\nlamps the process heard announcing lately:";

                for (auto& address : instances.front().p->voice->lampsAnnouncing (0, now))
                    out << " " << address << " (studio " << instances.front().p->voice->announcedStudio (address) << ")";
            }

            failure = out.str();
        }

        bool chance (double p) { return std::uniform_real_distribution<double> (0.0, 1.0) (rng) < p; }
        int pick (int n) { return std::uniform_int_distribution<int> (0, n - 1) (rng); }

        void openLamp (Lamp& lamp)
        {
            lampsim::Options options;
            options.address = lamp.address;
            options.studio = lamp.studio;
            options.announceTarget = "127.255.255.255";
            lamp.sim = test::openLamp (options);
            lamp.upSince = now;
            lamp.ours = "REC:0";
            lamp.lastAnnouncedMs = -1'000'000;
        }

        void addLamp (const char* name, const char* address, int studio)
        {
            auto& lamp = lamps.emplace_back();
            lamp.name = name;
            lamp.address = address;
            lamp.studio = studio;
            openLamp (lamp);
        }

        void addInstance()
        {
            // The first instance brings the process's voice, which knows no lamp until it
            // hears one.
            if (instances.empty())
                voiceSinceMs = now;

            auto& added = instances.emplace_back();
            added.p = std::make_unique<TolvoAudioProcessor>();
            note ("instance added, studio " + std::to_string (added.p->config.studio.load()));
        }

        //==============================================================================
        // Once a simulated second: what the people and the network do.
        void schedule()
        {
            for (auto& i : instances)
            {
                if (chance (0.03))
                {
                    static constexpr Transport next[] { Transport::stopped, Transport::stopped, Transport::playing,
                                                        Transport::recording, Transport::recording, Transport::exporting };
                    i.transport = next[pick (6)];
                    takes += i.transport == Transport::recording ? 1 : 0;
                    note ("instance " + std::to_string (&i - instances.data()) + " " + transportName (i.transport));
                }

                if (chance (0.004))
                {
                    static constexpr int studios[] { 1, 1, 2, 0 };
                    const int studio = studios[pick (4)];
                    const GuardLock::Held held (configLock);
                    i.p->config.studio = studio;
                    i.p->config.espPort = studio == 0 ? 4300 : 4299 + studio;

                    // A studio chosen here moves the instance's own lamp to it; all studios
                    // leaves the lamp where it is. The voice takes the move at once, as it
                    // does from the window.
                    i.p->config.studio.setByUser = studio != 0;
                    i.p->config.studio.pending = studio != 0;
                    i.p->retargetLamp();
                    ++switches;
                    note ("instance " + std::to_string (&i - instances.data()) + " to studio " + std::to_string (studio));
                }

                if (chance (0.003))
                {
                    i.p->config.brightness = 20 + pick (80);
                    i.p->config.brightness.setByUser = true;
                    i.p->config.brightness.pending = true;
                }
            }

            if (instances.size() < 4 && chance (0.003))
                addInstance();

            if (! instances.empty() && chance (0.002))
            {
                const auto gone = (size_t) pick ((int) instances.size());
                note ("instance " + std::to_string (gone) + " removed");
                instances.erase (instances.begin() + (std::ptrdiff_t) gone);

                // The last one's OFF is repeated from a thread of its own on the real clock: the
                // day waits for it, so its repeats land now, not at a random later moment.
                if (instances.empty())
                    std::this_thread::sleep_for (std::chrono::milliseconds (std::end (LampTimings::farewellRepeatsAtMs)[-1] + 100));
            }

            for (auto& lamp : lamps)
            {
                if (lamp.sim != nullptr && chance (0.0015))
                {
                    lamp.sim.reset();
                    lamp.downUntil = now + 3'000 + pick (20'000);
                    ++reboots;

                    // Half of them come back at another address (the network gave it a new one).
                    if (chance (0.5))
                    {
                        lamp.address = spareAddress();
                        ++moves;
                    }

                    note (std::string (lamp.name) + " lamp rebooting, back at " + lamp.address);
                }

                if (lamp.sim != nullptr && lamp.silentUntil < now && chance (0.002))
                {
                    lamp.silentUntil = now + 40'000 + pick (60'000);
                    ++silences;
                    note (std::string (lamp.name) + " lamp's announcements lost until " + std::to_string ((lamp.silentUntil - start) / 1000));
                }
            }

            if (chance (0.01))
            {
                otherMachinePlaying = ! otherMachinePlaying;
                note (otherMachinePlaying ? "the other machine plays on the room's lamp" : "the other machine stops");
            }

            if (chance (0.0005))
            {
                // The machine sleeps 30 s: nothing of this host runs, the monotonic clock
                // stands still, the wall clock does not.
                ++sleeps;
                sleptOnNextTick = true;
                note ("the machine slept 30 s");
            }
        }

        // An address no lamp stands at now (the network never hands out one in use).
        std::string spareAddress()
        {
            for (;;)
            {
                auto address = "127.0.0." + std::to_string (31 + nextSpare++ % 9);

                if (std::none_of (lamps.begin(), lamps.end(), [&] (auto& l)
                                  {
                                      return l.address == address;
                                  }))
                    return address;
            }
        }

        static const char* transportName (Transport t)
        {
            switch (t)
            {
                case Transport::stopped: return "stops";
                case Transport::playing: return "plays";
                case Transport::recording: return "records";
                case Transport::exporting: return "exports offline";
            }

            return "";
        }

        //==============================================================================
        void tick()
        {
            for (auto& lamp : lamps)
            {
                if (lamp.sim == nullptr && now >= lamp.downUntil)
                {
                    openLamp (lamp);
                    note (std::string (lamp.name) + " lamp up at " + lamp.address);
                }

                // Lamps announce every 2 s, the lamp's own rhythm against the plug-in's tick.
                if (lamp.sim != nullptr && (now - start) % 2'000 == 1'000 && now >= lamp.silentUntil)
                {
                    lamp.sim->announceNow();
                    lamp.lastAnnouncedMs = now;
                    lamp.announcedStudio = lamp.sim->studio();
                }
            }

            if (otherMachinePlaying && (now - start) % 5'000 == 0)
                otherMachine.sendTo (4300, "PLAY:1", lamps[0].address.c_str());

            // What each instance's audio thread published since the last tick.
            for (auto& i : instances)
            {
                auto& t = i.p->transport;

                if (i.transport != Transport::exporting)
                {
                    t.lastBlockMs = now;
                    t.hostPlaying = i.transport != Transport::stopped;

                    if (i.transport == Transport::recording)
                        t.lastRecMs = now;

                    if (i.transport != Transport::stopped)
                        i.lastLightMs = now;
                }
            }

            const auto before = espIps();

            for (auto& i : instances)
                i.p->tick (now);

            if (std::exchange (sleptOnNextTick, false) && ! instances.empty())
                instances.front().p->voice->step (now, now + 30'000);

            check (before);
            wished.swap (wishedBefore);
            recorders.swap (recordersBefore);
        }

        std::set<std::string> espIps() const
        {
            std::set<std::string> out;

            for (auto& i : instances)
                if (i.p->config.espIp.isNotEmpty())
                    out.insert (i.p->config.espIp.toStdString());

            return out;
        }

        // What the instances want of a studio at this tick: 2 a take, 1 playback, 0 nothing.
        int wantedFor (int studio) const
        {
            int wanted = 0;

            for (auto& i : instances)
            {
                const int s = i.p->config.studio.load();

                if ((s == studio || s == 0) && i.transport != Transport::exporting)
                    wanted = std::max (wanted, i.transport == Transport::recording ? 2 : (i.transport == Transport::playing ? 1 : 0));
            }

            return wanted;
        }

        bool allStudiosInstanceLitWithin (std::int64_t ms) const
        {
            return std::any_of (instances.begin(), instances.end(), [&] (auto& i)
                                {
                                    return i.p->config.studio.load() == 0 && now - i.lastLightMs <= ms;
                                });
        }

        bool anyInStudio (int studio) const
        {
            return std::any_of (instances.begin(), instances.end(), [studio] (auto& i)
                                {
                                    return i.p->config.studio.load() == studio;
                                });
        }

        //==============================================================================
        void check (const std::set<std::string>& espBefore)
        {
            auto espNow = espIps();
            espNow.insert (espBefore.begin(), espBefore.end());

            for (int s = 1; s <= 5; ++s)
            {
                wished[s] = wantedFor (s);
                recorders[s].clear();

                for (auto& i : instances)
                    if (const int in = i.p->config.studio.load(); i.transport == Transport::recording && (in == s || in == 0))
                        recorders[s].insert ({ i.p.get(), in });

                // A take goes on while one instance records through two ticks in the same studio
                // (an instance follows its lamp's studio when the lamp answers); another starting
                // as the last one goes is a new take.
                steady[s] = std::any_of (recorders[s].begin(), recorders[s].end(),
                                         [&] (const auto& r)
                                         {
                                             return recordersBefore[s].count (r) > 0;
                                         });

                if (steady[s] && takeSince[s] == 0)
                    takeSince[s] = now - tickMs;

                if (! steady[s])
                    takeSince[s] = 0;

                if (wished[s] > 0)
                    lastWantedAnyMs = lastWantedFor[s] = now;
            }

            for (auto& lamp : lamps)
            {
                if (lamp.sim == nullptr)
                    continue;

                lamp.sim->pump (0);
                const int studio = lamp.sim->studio();

                if (studio != lamp.studioSeen)
                {
                    lamp.studioSeen = studio;
                    lamp.studioSince = now;
                }
                const auto label = std::string (lamp.name) + " lamp (" + lamp.address + ", studio " + std::to_string (studio) + ")";
                const bool steadyTake = steady[studio];

                for (auto& r : lamp.sim->received())
                {
                    std::ostringstream heard;
                    heard << (double) (now - start) / 1000.0 << " s: " << r.text << " on :" << r.localPort << " from " << r.from;
                    lamp.lastHeard.push_back (heard.str());

                    if (lamp.lastHeard.size() > 12)
                        lamp.lastHeard.pop_front();

                    if (r.from.rfind ("127.0.0.99:", 0) == 0)
                        continue;   // the other machine

                    while (! lamp.recentFromUs.empty() && now - lamp.recentFromUs.front() >= 60'000)
                        lamp.recentFromUs.pop_front();

                    lamp.recentFromUs.push_back (now);

                    if (lamp.recentFromUs.size() > 120)
                        fail (label + " heard more than 120 datagrams in a minute", &lamp);

                    const bool isState = r.localPort == lamp.sim->statePort() && (r.text == "REC:1" || r.text == "PLAY:1" || r.text == "REC:0");

                    if (isState)
                    {
                        if (steadyTake && r.text != "REC:1")
                            fail (label + " heard " + r.text + " during a take", &lamp);

                        const auto port = lamp.address + ":" + std::to_string (r.localPort);

                        if (r.text != "REC:0")
                            lastLitMs[port] = now;

                        // The process speaks to an address and port only while it lights it and
                        // for the minute of its OFF. Told only by what lamps heard, so only for a
                        // lamp that has stood there long enough to have heard that light.
                        if (r.text == "REC:0" && now - lamp.upSince > 90'000
                            && (lastLitMs.count (port) == 0 || now - lastLitMs[port] > 70'000))
                            fail (label + " heard REC:0 though this process did not light " + port + " lately", &lamp);

                        // A studio nobody is in hears a light only from an all-studios instance
                        // (whose light holds while its audio is believed alive: 1.5 s, also
                        // when it switched to all studios in that time).
                        if (studio == unusedStudio && r.text != "REC:0" && now - lastWantedFor[unusedStudio] > 2'000
                            && ! allStudiosInstanceLitWithin (2'000))
                            fail (label + " heard " + r.text + " though no instance drives its studio", &lamp);

                        lamp.ours = r.text;
                        continue;
                    }

                    // A setting reaches a lamp an instance configures: its own, or one announcing the
                    // instance's studio. A lamp back from a reboot that has not announced itself
                    // yet is known by the studio it announced before: a simulated lamp comes back
                    // in the studio it started the day in, which nobody can know until it says so.
                    const bool setting = r.text.rfind ("BRIGHT:", 0) == 0 || r.text.rfind ("MODE:", 0) == 0 || r.text.rfind ("STUDIO:", 0) == 0;
                    const int knownStudio = lamp.lastAnnouncedMs < lamp.upSince && lamp.announcedStudio != 0 ? lamp.announcedStudio : studio;

                    if (setting && espNow.count (lamp.address) == 0 && ! (knownStudio != unusedStudio && anyInStudio (knownStudio)))
                        fail (label + " heard the setting " + r.text + " from a host that does not configure it", &lamp);

                    if (setting && r.text.rfind ("STUDIO:", 0) == 0 && espNow.count (lamp.address) == 0)
                        fail (label + " heard " + r.text + " though it is no instance's own lamp", &lamp);

                    // Moved to a studio by this process, the lamp is this process's to tell that
                    // studio's state, OFF included.
                    if (r.text.rfind ("STUDIO:", 0) == 0)
                        for (int p = 4300; p <= 4304; ++p)
                            if (r.text == "STUDIO:0" || r.text == "STUDIO:" + std::to_string (p - 4299))
                                lastLitMs[lamp.address + ":" + std::to_string (p)] = now;
                }

                lamp.sim->clearReceived();

                // During a take every lamp of the studio that announced itself lately shows REC,
                // within a tick of the take, of its announcement or of its move to the studio
                // (it listens on the studio's port only once it has taken the move in).
                const bool present = now - lamp.lastAnnouncedMs <= 30'000 && now - lamp.lastAnnouncedMs >= tickMs
                    && lamp.lastAnnouncedMs > voiceSinceMs
                    && now - lamp.upSince >= 2 * tickMs && now - lamp.studioSince >= tickMs
                    && lamp.announcedStudio == studio;

                if (steadyTake && present && lamp.ours != "REC:1" && takeSince[studio] + tickMs <= now - tickMs)
                    fail (label + " shows " + lamp.ours + " during a take in its studio", &lamp);

                // Once nothing plays, a lamp this process lit goes dark within 5 s (after the
                // 400 ms recording hold).
                if (lamp.ours != "REC:0" && quietFor (studio) > 5'500 && now - lamp.upSince > 5'500)
                    fail (label + " still shows " + lamp.ours + " 5 s after everything stopped", &lamp);
            }
        }

        // How long no instance has wanted any light, for a lamp of this studio: an instance
        // that lit it may have moved to another studio since, so every studio counts.
        std::int64_t quietFor (int) const { return now - lastWantedAnyMs; }

        //==============================================================================
        const std::uint32_t seed;
        std::mt19937 rng;
        const std::int64_t start = test::t0;
        std::int64_t now = test::t0;
        std::vector<Lamp> lamps;
        std::vector<Instance> instances;
        test::UdpPeer otherMachine { "127.0.0.99" };
        bool otherMachinePlaying = false;
        std::int64_t voiceSinceMs = 0;
        bool sleptOnNextTick = false;
        int nextSpare = 0;

        std::map<int, int> wished, wishedBefore;
        std::map<int, std::set<std::pair<const TolvoAudioProcessor*, int>>> recorders, recordersBefore;
        std::map<int, bool> steady;
        std::map<int, std::int64_t> takeSince, lastWantedFor;
        std::map<std::string, std::int64_t> lastLitMs;   // per address:port, what this process last lit
        std::int64_t lastWantedAnyMs = test::t0;

        std::deque<std::string> events;
        std::string failure;
    };

    std::int64_t envOr (const char* name, std::int64_t fallback)
    {
        const char* value = std::getenv (name);
        return value != nullptr && *value != '\0' ? std::strtoll (value, nullptr, 10) : fallback;
    }
}

TEST (StudioDay, EveryLampTellsTheTruthThroughADay)
{
    test::ScopedCleanSettings cleanSettings;

    // Two simulated hours per seed; a quarter of that under the sanitizers, which run the
    // same ticks some five times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::int64_t defaultMinutes = 30;
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr std::int64_t defaultMinutes = 30;
 #else
    constexpr std::int64_t defaultMinutes = 120;
 #endif
#else
    constexpr std::int64_t defaultMinutes = 120;
#endif
    const auto minutes = std::getenv ("TOLVO_DAY_HOURS") != nullptr ? envOr ("TOLVO_DAY_HOURS", 2) * 60 : defaultMinutes;
    const auto replay = envOr ("TOLVO_DAY_SEED", 0);
    const std::vector<std::uint32_t> seeds = replay != 0 ? std::vector<std::uint32_t> { (std::uint32_t) replay }
                                                         : std::vector<std::uint32_t> { 1, 2, 3 };

    for (auto seed : seeds)
    {
        StudioDay day (seed);
        const auto failure = day.run (minutes);
        EXPECT_EQ (failure, "") << "replay with TOLVO_DAY_SEED=" << seed;
        std::cout << "studio day: seed " << seed << ", " << minutes << " min: " << day.takes << " takes, " << day.switches
                  << " studio switches, " << day.reboots << " lamp reboots (" << day.moves << " to a new address), "
                  << day.silences << " lost announcement stretches, " << day.sleeps << " sleeps\n";
    }
}
