// tolvo-demo: a small headless host that loads the built VST3 bundle, runs a scripted
// session on it (stopped, playing, recording, stopped, manual switch, a series of record
// starts whose latency it reports, removal) and lets
// the simulated lamp show, as it happens, what the plug-in sends and how long after each
// transport change. Exits 0 when the lamp followed, 1 when it did not, 2 when the demo
// could not run.

#include <juce_audio_processors/juce_audio_processors.h>

#include "IsolationGuard.h"
#include "LampSim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#ifndef TOLVO_DEMO_BUNDLE
 #define TOLVO_DEMO_BUNDLE ""
#endif

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr int statePort = 4300;   // studio 1
    const juce::String setupAddress { "192.168.4.1" };

    std::int64_t steadyMs()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
    }

    //==============================================================================
    // One line per event, from the main thread and the lamp's thread alike.
    std::mutex printMutex;
    std::int64_t startedMs = 0;

    void say (const char* who, const juce::String& text)
    {
        const std::lock_guard<std::mutex> lock (printMutex);
        std::printf ("[%6.2f s] %-8s %s\n", double (steadyMs() - startedMs) / 1000.0, who, text.toRawUTF8());
        std::fflush (stdout);
    }

    //==============================================================================
    // The transport the script drives; the audio thread reads it for every block.
    struct ScriptedPlayHead final : juce::AudioPlayHead
    {
        std::atomic<bool> playing { false };
        std::atomic<bool> recording { false };
        std::atomic<std::int64_t> samplePosition { 0 };

        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (playing.load());
            info.setIsRecording (recording.load());
            info.setTimeInSamples (samplePosition.load());
            info.setTimeInSeconds (double (samplePosition.load()) / sampleRate);
            info.setBpm (120.0);
            return info;
        }
    };

    //==============================================================================
    // Calls processBlock at the pace a sound card would, until stopped.
    class AudioThread
    {
    public:
        AudioThread (juce::AudioPluginInstance& p, ScriptedPlayHead& h) : plugin (p), head (h) {}
        ~AudioThread() { stop(); }

        void start()
        {
            running = true;
            thread = std::thread ([this]
                                  {
                                      run();
                                  });
        }

        void stop()
        {
            running = false;

            if (thread.joinable())
                thread.join();
        }

        int blocksDone() const { return blocks.load(); }

        /** When the first block that the host reported as recording started, since the last rearm. */
        std::int64_t firstRecordingBlockMs() const { return firstRecordingMs.load(); }
        void rearm() { firstRecordingMs = 0; }

    private:
        void run()
        {
            juce::AudioBuffer<float> buffer (2, blockSize);
            juce::MidiBuffer midi;
            const auto period = std::chrono::microseconds (juce::roundToInt (1.0e6 * blockSize / sampleRate));
            auto next = std::chrono::steady_clock::now();

            while (running)
            {
                buffer.clear();
                midi.clear();

                if (head.recording && firstRecordingMs.load() == 0)
                    firstRecordingMs = steadyMs();

                {
                    const juce::ScopedLock sl (plugin.getCallbackLock());
                    plugin.processBlock (buffer, midi);
                }

                if (head.playing)
                    head.samplePosition += blockSize;

                ++blocks;
                next += period;
                std::this_thread::sleep_until (next);
            }
        }

        juce::AudioPluginInstance& plugin;
        ScriptedPlayHead& head;
        std::atomic<bool> running { false };
        std::atomic<int> blocks { 0 };
        std::atomic<std::int64_t> firstRecordingMs { 0 };
        std::thread thread;
    };

    //==============================================================================
    bool pump (int ms)
    {
        return juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }

    //==============================================================================
    // The plug-in's own state, as the VST3 host side wraps it: the component's stream,
    // base64 in an element "IComponent".
    std::unique_ptr<juce::XmlElement> readPluginState (juce::AudioPluginInstance& plugin)
    {
        juce::MemoryBlock hostBlock;
        plugin.getStateInformation (hostBlock);

        if (auto host = juce::AudioProcessor::getXmlFromBinary (hostBlock.getData(), (int) hostBlock.getSize()))
        {
            if (auto* component = host->getChildByName ("IComponent"))
            {
                juce::MemoryBlock own;

                if (own.fromBase64Encoding (component->getAllSubText()))
                    return juce::AudioProcessor::getXmlFromBinary (own.getData(), (int) own.getSize());
            }
        }

        return {};
    }

    //==============================================================================
    // Watches what the lamp received, in order, and checks each step of the script.
    class Referee
    {
    public:
        explicit Referee (lampsim::Simulator& s) : lamp (s) {}

        // Takes a step of the script. With an expected state, it must arrive within boundMs of
        // the moment `since` returns (the step itself when there is none).
        std::optional<lampsim::Received> step (const juce::String& what, const std::function<void()>& act,
                                               std::optional<std::string> expected, int holdMs, int boundMs = 2000,
                                               const std::function<std::int64_t()>& since = {})
        {
            say ("host", what);
            markChange (what.toStdString());
            act();
            std::optional<lampsim::Received> first;

            if (expected)
            {
                first = nextDifferentState (2000);

                if (! first)
                {
                    fail ("expected " + *expected + " after \"" + changeName + "\", the lamp got nothing new");
                }
                else if (first->text != *expected)
                {
                    fail ("expected " + *expected + " after \"" + changeName + "\", the lamp got " + first->text);
                }
                else
                {
                    const auto from = since ? since() : changeMs.load();
                    const auto delay = first->atMs - from;
                    const auto text = *expected + " " + std::to_string (delay) + " ms after "
                        + (since ? "the first recording block" : "\"" + changeName + "\"");

                    if (from == 0 || delay > boundMs)
                        fail (text + ", more than " + std::to_string (boundMs) + " ms");
                    else
                        pass (text + " (at most " + std::to_string (boundMs) + " ms)");
                }
            }

            const auto holdStart = steadyMs();

            if (const auto stray = nextDifferentState (holdMs))
                fail ("the lamp left " + shown + " for " + stray->text + " during \"" + changeName + "\"");
            else if (! expected)
                pass ("the lamp stayed " + shown + " for " + std::to_string (steadyMs() - holdStart) + " ms during \"" + changeName + "\"");

            return first;
        }

        // The state the lamp shows must be repeated 5 s +- 0.5 s after `previous`, and nothing
        // else may arrive meanwhile.
        void expectRepeat (const lampsim::Received& previous)
        {
            const auto text = previous.text;
            bool other = false;
            const auto repeat = waitFor ([&] (const lampsim::Received& r)
                                         {
                                             other = other || (isState (r) && r.text != text);
                                             return isState (r);
                                         },
                                         (int) (previous.atMs + 5'600 - steadyMs()));

            if (! repeat || other)
            {
                fail ("expected " + text + " to be repeated within 5.5 s, "
                      + (repeat ? "got " + repeat->text : std::string ("nothing came")));
                return;
            }

            const auto gap = repeat->atMs - previous.atMs;
            const auto line = "repeat of " + text + " " + std::to_string (gap) + " ms after the previous one";

            if (gap < 4'500 || gap > 5'500)
                fail (line + ", not 5 s +- 0.5 s");
            else
                pass (line + " (5 s +- 0.5 s)");
        }

        // The next state the lamp is sent, repeat or not.
        std::optional<lampsim::Received> nextState (int timeoutMs)
        {
            return waitFor ([] (const lampsim::Received& r)
                            {
                                return isState (r);
                            },
                            timeoutMs);
        }

        // Waits up to timeoutMs for a datagram satisfying the predicate; pumps messages meanwhile.
        std::optional<lampsim::Received> waitFor (const std::function<bool (const lampsim::Received&)>& wanted, int timeoutMs)
        {
            const auto deadline = steadyMs() + timeoutMs;

            for (;;)
            {
                for (const auto& r : takeNew())
                {
                    noteState (r);

                    if (wanted (r))
                        return r;
                }

                if (steadyMs() >= deadline)
                    return std::nullopt;

                pump (10);
            }
        }

        void pass (const std::string& text)
        {
            ++passed;
            say ("ok", text);
        }
        void fail (const std::string& text)
        {
            ++failed;
            say ("FAIL", text);
        }

        // Read by the lamp's thread to time what it receives.
        std::int64_t lastChangeMs() const { return changeMs.load(); }

        std::string lastChangeName() const
        {
            const std::lock_guard<std::mutex> lock (changeMutex);
            return changeName;
        }

        int passed = 0;
        int failed = 0;

    private:
        std::vector<lampsim::Received> takeNew()
        {
            auto all = lamp.received();
            std::vector<lampsim::Received> fresh (all.begin() + (std::ptrdiff_t) std::min (seen, all.size()), all.end());
            seen = all.size();
            return fresh;
        }

        static bool isState (const lampsim::Received& r)
        {
            return r.localPort == statePort && lampcore::lightFor (r.text).has_value();
        }

        void noteState (const lampsim::Received& r)
        {
            if (isState (r))
                shown = r.text;
        }

        // The next lamp state that is not a repeat of what the lamp shows.
        std::optional<lampsim::Received> nextDifferentState (int timeoutMs)
        {
            const auto before = shown;
            return waitFor ([before] (const lampsim::Received& r)
                            {
                                return isState (r) && r.text != before;
                            },
                            timeoutMs);
        }

        void markChange (const std::string& name)
        {
            {
                const std::lock_guard<std::mutex> lock (changeMutex);
                changeName = name;
            }

            changeMs = steadyMs();
        }

        lampsim::Simulator& lamp;
        size_t seen = 0;
        std::string shown = "REC:0";
        std::atomic<std::int64_t> changeMs { 0 };
        mutable std::mutex changeMutex;
        std::string changeName = "start";
    };

    //==============================================================================
    // The demo's steps, in the order main takes them.

    struct CommandLine
    {
        juce::String bundlePath = TOLVO_DEMO_BUNDLE;
        int recordStarts = 10;
    };

    // The command line, or nothing (after the usage line) when it cannot be read.
    std::optional<CommandLine> parseCommandLine (int argc, char* argv[])
    {
        CommandLine commandLine;

        for (int i = 1; i < argc; ++i)
        {
            const juce::String arg (argv[i]);

            if (arg == "--bundle" && i + 1 < argc)
                commandLine.bundlePath = argv[++i];
            else if (arg == "--record-starts" && i + 1 < argc)
                commandLine.recordStarts = juce::jlimit (1, 10'000, juce::String (argv[++i]).getIntValue());
            else
            {
                std::fprintf (stderr, "usage: tolvo-demo [--bundle <path to Tolvo Recording Light.vst3>] [--record-starts <n>]\n");
                return std::nullopt;
            }
        }

        return commandLine;
    }

    lampsim::Options lampAtItsSetupAddress()
    {
        lampsim::Options options;
        options.address = setupAddress.toStdString();
        options.configPort = 4212;
        options.studio = 1;
        options.brightness = 70;   // not the plug-in's defaults, so taking them from the lamp shows
        options.mode = 1;
        return options;
    }

    // Opens the lamp's sockets, shows every datagram it gets as it comes, and starts its
    // thread; false (having said why) when it could not start.
    bool startLamp (lampsim::Simulator& lamp, const lampsim::Options& options, Referee& referee)
    {
        if (! lamp.open())
        {
            std::fprintf (stderr, "tolvo-demo: the lamp could not start: %s\n", lamp.lastError().c_str());
            return false;
        }

        lamp.onReceive = [&referee, lastLight = std::string ("REC:0")] (const lampsim::Received& r) mutable
        {
            juce::String line;

            if (r.localPort == statePort && lampcore::lightFor (r.text))
            {
                line << juce::String (r.text);

                if (r.text == lastLight)
                    line << "   (repeat)";
                else
                    line << "   " << juce::String (r.atMs - referee.lastChangeMs()) << " ms after \""
                         << juce::String (referee.lastChangeName()) << "\"";

                lastLight = r.text;
            }
            else
            {
                line << "got " << juce::String (lampcore::describe (r.text));

                if (! r.reply.empty())
                    line << "  answered " << juce::String (r.reply);
            }

            say ("lamp", line + "  (from " + juce::String (r.from) + ")");
        };

        say ("lamp", juce::String ("ready at ") + options.address + ": configuration port " + juce::String (lamp.configPort()) + ", state port " + juce::String (lamp.statePort()) + ", brightness 70, mode pulse");
        lamp.startThread();
        return true;
    }

    // The plug-in as the host holds it. The format manager that made the instance stays as
    // long as the instance does.
    struct HostedPlugin
    {
        juce::AudioPluginFormatManager formats;
        std::unique_ptr<juce::AudioPluginInstance> instance;
        juce::AudioProcessorParameter* manualSwitch = nullptr;
    };

    // Loads the VST3 bundle and finds its "On" switch; false (having said why) when it cannot.
    bool loadPlugin (const juce::String& bundlePath, HostedPlugin& plugin)
    {
        plugin.formats.addFormat (new juce::VST3PluginFormat());

        juce::OwnedArray<juce::PluginDescription> types;

        if (auto* vst3 = plugin.formats.getFormat (0))
            vst3->findAllTypesForFile (types, bundlePath);

        if (types.isEmpty())
        {
            std::fprintf (stderr, "tolvo-demo: no VST3 plug-in in \"%s\" (build it first)\n", bundlePath.toRawUTF8());
            return false;
        }

        juce::String error;
        plugin.instance = plugin.formats.createPluginInstance (*types[0], sampleRate, blockSize, error);

        if (plugin.instance == nullptr)
        {
            std::fprintf (stderr, "tolvo-demo: could not load the plug-in: %s\n", error.toRawUTF8());
            return false;
        }

        say ("host", "loaded \"" + plugin.instance->getName() + "\" " + types[0]->version + " (" + types[0]->pluginFormatName + ") from " + bundlePath);

        for (auto* p : plugin.instance->getParameters())
            if (p->getName (64) == "On")
                plugin.manualSwitch = p;

        if (plugin.manualSwitch == nullptr)
        {
            std::fprintf (stderr, "tolvo-demo: the plug-in has no parameter \"On\"\n");
            return false;
        }

        return true;
    }

    void startAudio (juce::AudioPluginInstance& plugin, ScriptedPlayHead& head, AudioThread& audio)
    {
        plugin.setPlayHead (&head);
        plugin.enableAllBuses();
        plugin.prepareToPlay (sampleRate, blockSize);

        audio.start();
        say ("host", "audio running: " + juce::String (blockSize) + " samples per block at " + juce::String (sampleRate, 0) + " Hz");
    }

    // Discovery: the probe, the lamp's answer, the queries on connect, then the values taken.
    void checkDiscovery (Referee& referee, juce::AudioPluginInstance& plugin, const std::string& lampAddress)
    {
        const auto probe = referee.waitFor ([] (const lampsim::Received& r)
                                            {
                                                return r.text == "PING";
                                            },
                                            5000);

        if (probe)
            referee.pass ("discovery: probe reached the lamp " + std::to_string (probe->atMs - startedMs) + " ms after start");
        else
            referee.fail ("discovery: no probe reached the lamp");

        const auto connected = referee.waitFor ([] (const lampsim::Received& r)
                                                {
                                                    return r.text == "STUDIO?";
                                                },
                                                5000);

        if (connected)
            referee.pass ("connect: the plug-in took the lamp's answer and asked for its settings");
        else
            referee.fail ("connect: the plug-in never asked the lamp for its settings");

        std::unique_ptr<juce::XmlElement> taken;
        const auto takenBy = steadyMs() + 3000;

        while (steadyMs() < takenBy)
        {
            taken = readPluginState (plugin);

            if (taken != nullptr && taken->getIntAttribute ("brightness") == 70 && taken->getIntAttribute ("lampMode") == 1)
                break;

            pump (20);
        }

        if (taken != nullptr)
        {
            const auto summary = "lamp address " + taken->getStringAttribute ("ip") + ", brightness "
                + taken->getStringAttribute ("brightness") + ", mode "
                + (taken->getIntAttribute ("lampMode") == 1 ? "pulse" : "classic") + ", studio "
                + taken->getStringAttribute ("studio");

            if (taken->getStringAttribute ("ip") == juce::String (lampAddress)
                && taken->getIntAttribute ("brightness") == 70 && taken->getIntAttribute ("lampMode") == 1
                && taken->getIntAttribute ("studio") == 1)
                referee.pass ("values taken from the lamp: " + summary.toStdString());
            else
                referee.fail ("the plug-in holds " + summary.toStdString() + ", not the lamp's values");
        }
        else
        {
            referee.fail ("the plug-in's state could not be read");
        }
    }

    // The transport and the manual switch, step by step, each change timed on the wire.
    void runScriptedSession (Referee& referee, ScriptedPlayHead& head, AudioThread& audio,
                             juce::AudioProcessorParameter& manualSwitch)
    {
        const auto setManual = [&manualSwitch] (bool on)
        {
            manualSwitch.setValueNotifyingHost (on ? 1.0f : 0.0f);
        };

        const auto firstRecordingBlock = [&audio]
        {
            return audio.firstRecordingBlockMs();
        };

        // The bounds leave room for a loaded machine, yet a clock slower than the voice's own
        // 10 ms, or a repeat period other than 5 s, fails them.
        referee.step (
            "transport stopped", [] {}, std::nullopt, 800);
        referee.step (
            "transport playing", [&]
            {
                head.playing = true;
            },
            "PLAY:1", 1000, 300);
        audio.rearm();

        if (const auto rec = referee.step (
                "transport recording", [&]
                {
                    head.recording = true;
                },
                "REC:1", 0, 300, firstRecordingBlock))
            referee.expectRepeat (*rec);

        referee.step (
            "transport stopped", [&]
            {
                head.playing = false;
                head.recording = false;
            },
            "REC:0", 800, 700);
        referee.step (
            "manual switch on", [&]
            {
                setManual (true);
            },
            "REC:1", 800, 300);
        referee.step (
            "transport playing, switch still on", [&]
            {
                head.playing = true;
            },
            std::nullopt, 800);
        referee.step (
            "manual switch off", [&]
            {
                setManual (false);
            },
            "PLAY:1", 800, 300);
    }

    // Record starts from playback, one after another: how long from the first recording
    // block to "REC:1" on the wire, for each start until one fails.
    std::vector<std::int64_t> timeRecordStarts (Referee& referee, ScriptedPlayHead& head, AudioThread& audio, int recordStarts)
    {
        say ("host", juce::String (recordStarts) + " record starts from playback");
        std::vector<std::int64_t> delays;

        for (int i = 0; i < recordStarts; ++i)
        {
            audio.rearm();
            head.recording = true;
            const auto rec = referee.waitFor ([] (const lampsim::Received& r)
                                              {
                                                  return r.localPort == statePort && r.text == "REC:1";
                                              },
                                              1000);
            const auto from = audio.firstRecordingBlockMs();
            head.recording = false;

            if (! rec || from == 0)
            {
                referee.fail ("record start " + std::to_string (i + 1) + ": no REC:1 within 1 s");
                break;
            }

            delays.push_back (rec->atMs - from);

            if (! referee.waitFor ([] (const lampsim::Received& r)
                                   {
                                       return r.localPort == statePort && r.text == "PLAY:1";
                                   },
                                   1500))
            {
                referee.fail ("record start " + std::to_string (i + 1) + ": the lamp never went back to PLAY");
                break;
            }
        }

        return delays;
    }

    // The record starts' median and maximum against their bounds.
    void checkRecordStartTimings (Referee& referee, std::vector<std::int64_t> delays)
    {
        if (delays.empty())
            return;

        std::sort (delays.begin(), delays.end());
        const auto median = delays[delays.size() / 2];
        const auto p99 = delays[juce::jmin (delays.size() - 1, (delays.size() * 99 + 99) / 100 - 1)];
        const auto line = std::to_string (delays.size()) + " record starts, first recording block to REC:1 on the wire: median "
            + std::to_string (median) + " ms, p99 " + std::to_string (p99) + " ms, max "
            + std::to_string (delays.back()) + " ms";

        if (median > 50 || delays.back() > 300)
            referee.fail (line + " (bounds: median 50 ms, max 300 ms)");
        else
            referee.pass (line);
    }

    // The host removes the plug-in while its transport plays: the lamp must go dark.
    void removePlugin (Referee& referee, AudioThread& audio, std::unique_ptr<juce::AudioPluginInstance>& plugin)
    {
        referee.step (
            "plug-in removed", [&]
            {
                audio.stop();
                plugin->releaseResources();
                plugin.reset();
            },
            "REC:0", 500);
    }

    // Stops the lamp and says how the run went; the exit code: 0 when every check passed.
    int reportStatistics (lampsim::Simulator& lamp, const Referee& referee)
    {
        lamp.stopThread();
        const auto c = lamp.counters();
        say ("demo", juce::String (referee.passed) + " passed, " + juce::String (referee.failed) + " failed" + " (the lamp received " + juce::String (c.received) + " datagrams)");

        return referee.failed == 0 ? 0 : 1;
    }
}

//==============================================================================
int main (int argc, char* argv[])
{
    startedMs = steadyMs();

    const auto commandLine = parseCommandLine (argc, argv);

    if (! commandLine)
        return 2;

    // The lamp stands at its setup address, which on a real network could be a real lamp,
    // and the plug-in reads the user's settings and keyring: only inside the private namespace.
    isolation::require ("tolvo-demo");

    const juce::ScopedJuceInitialiser_GUI juceInit;

    const auto lampOptions = lampAtItsSetupAddress();
    say ("demo", "private network namespace: the lamp stands at its setup address " + setupAddress);
    lampsim::Simulator lamp (lampOptions);
    Referee referee (lamp);

    if (! startLamp (lamp, lampOptions, referee))
        return 2;

    HostedPlugin plugin;

    if (! loadPlugin (commandLine->bundlePath, plugin))
        return 2;

    ScriptedPlayHead head;
    AudioThread audio (*plugin.instance, head);
    startAudio (*plugin.instance, head, audio);

    checkDiscovery (referee, *plugin.instance, lampOptions.address);
    runScriptedSession (referee, head, audio, *plugin.manualSwitch);
    checkRecordStartTimings (referee, timeRecordStarts (referee, head, audio, commandLine->recordStarts));
    removePlugin (referee, audio, plugin.instance);

    return reportStatistics (lamp, referee);
}
