// The cost of what runs on every audio block and on every timer tick.
// Run through scripts/isolated: the processor binds its sockets, sends to its lamp and
// reads the settings file in HOME, so the program refuses to run anywhere else.
#include "BenchSupport.h"
#include "IsolationGuard.h"
#include "window/PluginEditor.h"
#include "processor/PluginProcessor.h"

#include <benchmark/benchmark.h>

namespace
{
    // The cheapest possible effect: the floor processBlock is compared against.
    struct PassThrough : juce::AudioProcessor
    {
        PassThrough()
            : AudioProcessor (BusesProperties()
                                  .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                  .withOutput ("Output", juce::AudioChannelSet::stereo(), true)) {}

        const juce::String getName() const override { return "PassThrough"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        using AudioProcessor::processBlock;
        double getTailLengthSeconds() const override { return 0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}
    };

    // Called through the base class, as a host calls it, so no call is inlined away.
    void runBlocks (benchmark::State& state, juce::AudioProcessor& processor)
    {
        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        juce::MidiBuffer midi;

        auto* volatile target = &processor;

        for (auto _ : state)
        {
            target->processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }
    }

    void processBlockEmptyPassThrough (benchmark::State& state)
    {
        PassThrough processor;
        runBlocks (state, processor);
    }

    void processBlockNoPlayHead (benchmark::State& state)
    {
        TolvoAudioProcessor processor;
        runBlocks (state, processor);
    }

    void processBlockRecordingPlayHead (benchmark::State& state)
    {
        TolvoAudioProcessor processor;
        bench::RecordingPlayHead head;
        processor.setPlayHead (&head);
        runBlocks (state, processor);
    }

    // One lamp-drive step with the transport running and a lamp known (on loopback, inside
    // the private namespace): the steady cost of every tick including the periodic resend,
    // which is one tick in fifty.
    void lampDriveTick (benchmark::State& state)
    {
        TolvoAudioProcessor processor;
        processor.config.espIp = "127.0.0.1";
        processor.transport.hostPlaying = true;
        std::int64_t now = 10'000'000;
        processor.transport.lastBlockMs = now;
        processor.driveLamp (now);

        for (auto _ : state)
        {
            now += 100;
            processor.transport.lastBlockMs = now;
            processor.driveLamp (now);
        }

        processor.config.espIp = {};
    }

    // A whole tick at the timer's pace with the lamp connected and heard from (nothing
    // waiting on either socket); the lamp's state goes out again every fiftieth tick.
    void idleTick (benchmark::State& state)
    {
        TolvoAudioProcessor processor;
        processor.config.espIp = "127.0.0.1";
        processor.link.supervisor.online = true;
        processor.link.supervisor.wasOnline = true;
        std::int64_t now = 10'000'000;
        std::int64_t ticks = 0, connected = 0;

        for (auto _ : state)
        {
            processor.link.supervisor.lastSeenMs = now;   // the lamp answered within the last tick
            processor.tick (now += 100);
            ++ticks;
            connected += processor.link.espOnline.load() ? 1 : 0;
        }

        state.counters["connected_share"] = ticks > 0 ? (double) connected / (double) ticks : 0.0;
        processor.config.espIp = {};
    }

    // A whole tick with a reply and an announcement waiting: both are read and acted on.
    void busyTick (benchmark::State& state)
    {
        TolvoAudioProcessor processor;
        juce::DatagramSocket peer (true);
        peer.bindToPort (0, "127.0.0.1");
        const int replyPort = processor.link.sendSocket.getBoundPort();
        const juce::String reply ("MODE:OK0"), announcement ("TOLVO_IP:127.0.0.1 STUDIO:1");
        std::int64_t now = 10'000'000;
        processor.config.lampMode.setByUser = true;   // the reply is read and parsed, nothing is saved

        for (auto _ : state)
        {
            state.PauseTiming();
            peer.write ("127.0.0.1", replyPort, reply.toRawUTF8(), reply.length());
            peer.write ("127.0.0.1", TolvoAudioProcessor::announcePort, announcement.toRawUTF8(), announcement.length());
            state.ResumeTiming();

            processor.tick (now += 1);
        }

        processor.config.espIp = {};
    }

    // The window's own cost when nothing changes: its 100 ms poll, and how often it asks
    // to be repainted (which must be never).
    void editorIdlePoll (benchmark::State& state)
    {
        TolvoAudioProcessor processor;
        std::unique_ptr<TolvoAudioProcessorEditor> editor (
            dynamic_cast<TolvoAudioProcessorEditor*> (processor.createEditor()));
        editor->timerCallback();   // the first poll always repaints
        const int before = editor->repaintRequests;
        std::int64_t polls = 0;

        for (auto _ : state)
        {
            editor->timerCallback();
            ++polls;
        }

        // At 10 polls a second.
        state.counters["repaints_per_second"] = polls > 0 ? 10.0 * (editor->repaintRequests - before) / (double) polls : 0.0;
        processor.editorBeingDeleted (editor.get());
    }
}

BENCHMARK (processBlockEmptyPassThrough);
BENCHMARK (processBlockNoPlayHead);
BENCHMARK (processBlockRecordingPlayHead);
BENCHMARK (lampDriveTick);
BENCHMARK (idleTick);
BENCHMARK (busyTick);
BENCHMARK (editorIdlePoll);

int main (int argc, char** argv)
{
    isolation::require ("tolvo_bench");

    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
