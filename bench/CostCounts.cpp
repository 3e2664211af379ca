// Instructions per call of what runs on every audio block, every voice decision and every
// timer tick, counted by callgrind: a figure that stays the same from run to run on a
// shared, noisy machine, where the wall-clock medians of tolvo_bench do not. Each case is
// set up, then counted over a fixed number of calls between callgrind's start and stop,
// and dumped under its name. Run by bench/cost_counts.sh (valgrind --instr-atstart=no);
// outside valgrind the requests do nothing and the program only runs the calls.
#include "BenchSupport.h"
#include "IsolationGuard.h"
#include "processor/PluginProcessor.h"

#include <valgrind/callgrind.h>

#include <cstdio>
#include <functional>

namespace
{
    constexpr int calls = 1000;

    void count (const char* name, const std::function<void()>& call)
    {
        call();   // the first call's one-time work stays out of the count

        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;

        for (int i = 0; i < calls; ++i)
            call();

        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT (name);
        std::printf ("counted %s (%d calls)\n", name, calls);
    }

    // Called through the base class, as a host calls it.
    void countBlocks (const char* name, juce::AudioProcessor& processor, bool bypassed)
    {
        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        juce::MidiBuffer midi;
        auto* volatile target = &processor;

        count (name, [&]
               {
                   if (bypassed)
                       target->processBlockBypassed (buffer, midi);
                   else
                       target->processBlock (buffer, midi);
               });
    }
}

int main()
{
    isolation::require ("tolvo_cost_counts");
    juce::ScopedJuceInitialiser_GUI juce;

    // The voice decides only when asked here, not on a clock thread of its own that would
    // be counted beside every case.
    LampVoice::setOwnClock (false);

    bench::RecordingPlayHead head;

    {
        TolvoAudioProcessor processor;
        processor.setPlayHead (&head);
        countBlocks ("processBlock recording", processor, false);
        countBlocks ("processBlock bypassed", processor, true);
        processor.setNonRealtime (true);
        countBlocks ("processBlock offline", processor, false);
    }

    {
        TolvoAudioProcessor processor;
        processor.config.espIp = "127.0.0.1";
        processor.transport.hostPlaying = true;
        std::int64_t now = 10'000'000;
        processor.transport.lastBlockMs = now;
        processor.transport.lastRecMs = now;

        {
            const GuardLock::Held held (configLock);
            processor.driveLamp (now);   // the lamp published to the voice
        }

        count ("voice step (recording, one lamp)", [&]
               {
                   now += 10;
                   processor.transport.lastBlockMs = now;
                   processor.transport.lastRecMs = now;
                   processor.voice->step (now);
               });
        processor.config.espIp = {};
    }

    {
        TolvoAudioProcessor processor;
        processor.config.espIp = "127.0.0.1";
        processor.link.supervisor.online = true;
        processor.link.supervisor.wasOnline = true;
        std::int64_t now = 10'000'000;

        count ("idle tick (lamp connected)", [&]
               {
                   processor.link.supervisor.lastSeenMs = now;
                   const GuardLock::Held held (configLock);
                   processor.tick (now += 100);
               });
        processor.config.espIp = {};
    }

    return 0;
}
