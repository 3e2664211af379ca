#include "support/TestSupport.h"
#include "drive/TransportWish.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

//==============================================================================
// Counts allocations made on the thread that armed the counter, so a test can show
// that the audio callback allocates nothing.
namespace
{
    thread_local bool countAllocations = false;
    thread_local int allocations = 0;
}

// The replacements pair malloc with free throughout; GCC cannot see that across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace
{
    void* countedAllocation (std::size_t size, std::size_t alignment) noexcept
    {
        if (countAllocations)
            ++allocations;

        size = size == 0 ? 1 : size;

        if (alignment <= alignof (std::max_align_t))
            return std::malloc (size);

        // posix_memalign rather than std::aligned_alloc: macOS has the latter only from 10.15,
        // and the plug-in's tests run down to the oldest macOS it supports.
        void* p = nullptr;
        return posix_memalign (&p, alignment, size) == 0 ? p : nullptr;
    }

    void* countedOrThrow (std::size_t size, std::size_t alignment)
    {
        if (void* p = countedAllocation (size, alignment))
            return p;

        throw std::bad_alloc();
    }
}

// The sized forms are declared by <new> only where sized deallocation is on (gcc's
// default, not clang's before 19).
#if ! defined(__cpp_sized_deallocation)
void operator delete (void* p, std::size_t) noexcept;
void operator delete[] (void* p, std::size_t) noexcept;
void operator delete (void* p, std::size_t, std::align_val_t) noexcept;
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept;
#endif

// Every form of new is replaced, the nothrow and aligned ones too: the standard library
// calls them directly (std::stable_sort's buffer is a nothrow new), and a form left out
// would neither be counted nor be freed by the allocator that made it (AddressSanitizer
// reports that as a mismatch).
void* operator new (std::size_t size) { return countedOrThrow (size, 0); }
void* operator new[] (std::size_t size) { return countedOrThrow (size, 0); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation (size, 0); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation (size, 0); }
void* operator new (std::size_t size, std::align_val_t a) { return countedOrThrow (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedOrThrow (size, (std::size_t) a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return countedAllocation (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return countedAllocation (size, (std::size_t) a); }

void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }

//==============================================================================
TEST (Processor, AllocationCounterSeesEveryFormOfNew)
{
    // Called as functions, not as new-expressions, which the compiler may leave out.
    constexpr std::align_val_t wide { 64 };
    const std::pair<const char*, void (*)()> forms[] = {
        { "new", []
          {
              ::operator delete (::operator new (16));
          } },
        { "new[]", []
          {
              ::operator delete[] (::operator new[] (16));
          } },
        { "nothrow new", []
          {
              ::operator delete (::operator new (16, std::nothrow), std::nothrow);
          } },
        { "nothrow new[]", []
          {
              ::operator delete[] (::operator new[] (16, std::nothrow), std::nothrow);
          } },
        { "aligned new", []
          {
              ::operator delete (::operator new (16, wide), wide);
          } },
        { "aligned new[]", []
          {
              ::operator delete[] (::operator new[] (16, wide), wide);
          } },
        { "aligned nothrow new", []
          {
              ::operator delete (::operator new (16, wide, std::nothrow), wide, std::nothrow);
          } },
        { "aligned nothrow new[]", []
          {
              ::operator delete[] (::operator new[] (16, wide, std::nothrow), wide, std::nothrow);
          } },
    };

    for (const auto& [name, allocateAndFree] : forms)
    {
        countAllocations = true;
        allocations = 0;
        allocateAndFree();
        countAllocations = false;
        EXPECT_EQ (allocations, 1) << name;
    }
}

//==============================================================================
TEST (Processor, ShellFacts)
{
    TolvoAudioProcessor p;

    EXPECT_EQ (p.getName(), "Tolvo Recording Light");
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());

    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());

    // Every layout the host proposes is accepted.
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add (juce::AudioChannelSet::mono());
    mono.outputBuses.add (juce::AudioChannelSet::create5point1());
    EXPECT_TRUE (p.checkBusesLayoutSupported (mono));

    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 1);
    auto* manual = dynamic_cast<juce::AudioParameterBool*> (params[0]);
    ASSERT_NE (manual, nullptr);
    EXPECT_EQ (manual, p.manualParam);
    EXPECT_EQ (manual->getParameterID(), "manualOn");
    EXPECT_EQ (manual->getName (32), "On");
    EXPECT_FALSE (manual->get());
    EXPECT_EQ (static_cast<juce::AudioProcessorParameter*> (manual)->getDefaultValue(), 0.0f);

    // A fresh instance with no saved lamp shows the setup hint and the defaults; the
    // hint names the machine the way its platform does.
#if JUCE_MAC
    EXPECT_EQ (p.board.statusText, "Setup: connect this Mac to the 'Korbelin Setup' WiFi");
#else
    EXPECT_EQ (p.board.statusText, "Setup: connect this computer to the 'Korbelin Setup' WiFi");
#endif
    EXPECT_EQ (p.config.espIp, "");
    EXPECT_EQ (p.config.espPort, 4300);
    EXPECT_EQ (p.config.setupIp, "192.168.4.1");
    EXPECT_EQ (p.config.setupPort, 4212);
    EXPECT_EQ (p.config.brightness.load(), 100);
    EXPECT_EQ (p.config.lampMode.load(), 0);
    EXPECT_EQ (p.config.studio.load(), 1);
}

TEST (Processor, AudioPassesThroughUntouched)
{
    TolvoAudioProcessor p;
    test::FakePlayHead head;
    head.playing = true;
    p.setPlayHead (&head);

    juce::AudioBuffer<float> buffer (2, 128);
    juce::Random random (7);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

    juce::AudioBuffer<float> original (buffer);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 3);

    p.processBlock (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i));

    EXPECT_EQ (midi.getNumEvents(), 1);
}

TEST (Processor, TransportSamplingPerWrapper)
{
    using W = juce::AudioProcessor::WrapperType;

    struct Case
    {
        W wrapper;
        bool hasHead, hasPosition, playing, recording;
        bool expectPlaying, expectRecStamp;
    };

    const Case cases[] = {
        // No play head, or no position: neither playing nor recording.
        { W::wrapperType_VST3, false, false, false, false, false, false },
        { W::wrapperType_VST3, true, false, true, true, false, false },
        // Outside the Audio Unit and LV2 wrappers only a recording block counts.
        { W::wrapperType_VST3, true, true, true, false, true, false },
        { W::wrapperType_VST3, true, true, true, true, true, true },
        { W::wrapperType_Standalone, true, true, true, false, true, false },
        // Those two wrappers never report recording: playing counts as recording.
        { W::wrapperType_AudioUnit, true, true, true, false, true, true },
        { W::wrapperType_AudioUnit, true, true, false, false, false, false },
        { W::wrapperType_LV2, true, true, true, false, true, true },
        { W::wrapperType_LV2, true, true, false, false, false, false },
    };

    for (const auto& c : cases)
    {
        const test::ScopedWrapperType wrapper (c.wrapper);
        TolvoAudioProcessor p;
        test::FakePlayHead head;
        head.hasPosition = c.hasPosition;
        head.playing = c.playing;
        head.recording = c.recording;
        p.setPlayHead (c.hasHead ? &head : nullptr);

        const auto before = TolvoAudioProcessor::nowMs();
        test::runBlock (p);
        const auto after = TolvoAudioProcessor::nowMs();

        const auto context = ::testing::Message() << "wrapper " << (int) c.wrapper << " head " << c.hasHead
                                                  << " position " << c.hasPosition << " playing " << c.playing
                                                  << " recording " << c.recording;
        EXPECT_GE (p.transport.lastBlockMs.load(), before) << context;
        EXPECT_LE (p.transport.lastBlockMs.load(), after) << context;
        EXPECT_EQ (p.transport.hostPlaying.load(), c.expectPlaying) << context;

        if (c.expectRecStamp)
        {
            EXPECT_GE (p.transport.lastRecMs.load(), before) << context;
            EXPECT_LE (p.transport.lastRecMs.load(), after) << context;
        }
        else
        {
            EXPECT_EQ (p.transport.lastRecMs.load(), 0) << context;
        }
    }
}

TEST (Processor, OnlyARealTimeBlockTellsTheLampAnything)
{
    // What one block leaves for the lamp, by how the host renders it and whether the plug-in
    // is switched off: an export or a freeze counts as nothing (not even as a block), a
    // bypassed block exactly as a processed one. The audio goes through either way.
    enum Transport
    {
        stopped,
        playing,
        recording
    };

    struct Case
    {
        bool offline;
        Transport transport;
        bool bypassed;
        int lampState;   // 0 off, 1 play, 2 rec
        bool counts;
    };

    const Case cases[] = {
        { false, recording, false, 2, true },
        { false, recording, true, 2, true },
        { false, playing, false, 1, true },
        { false, playing, true, 1, true },
        { false, stopped, false, 0, true },
        { false, stopped, true, 0, true },
        { true, recording, false, 0, false },
        { true, recording, true, 0, false },
        { true, playing, false, 0, false },
        { true, playing, true, 0, false },
        { true, stopped, false, 0, false },
        { true, stopped, true, 0, false },
    };

    const test::ScopedWrapperType wrapper (juce::AudioProcessor::wrapperType_VST3);
    TolvoAudioProcessor p;
    test::FakePlayHead head;
    p.setPlayHead (&head);

    for (const auto& c : cases)
    {
        const auto context = ::testing::Message() << (c.offline ? "offline" : "real-time") << ", transport " << (int) c.transport
                                                  << (c.bypassed ? ", bypassed" : ", processed");
        p.transport.lastBlockMs = 0;
        p.transport.lastRecMs = 0;
        p.transport.hostPlaying = false;
        p.setNonRealtime (c.offline);
        head.playing = c.transport != stopped;
        head.recording = c.transport == recording;

        juce::AudioBuffer<float> buffer (2, 64);
        juce::Random random (11);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

        const juce::AudioBuffer<float> original (buffer);
        juce::MidiBuffer midi;

        if (c.bypassed)
            p.processBlockBypassed (buffer, midi);
        else
            p.processBlock (buffer, midi);

        const auto now = TolvoAudioProcessor::nowMs();
        const auto wish = TransportWish::from (p.transport.read(), false, now);
        EXPECT_EQ (wish.state(), c.lampState) << context;
        EXPECT_EQ (wish.counts(), c.counts) << context;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i)) << context;
    }

    // An export right after a take: the take's last real-time block is what the lamp knows,
    // and the export's blocks do not keep it alive.
    p.setNonRealtime (false);
    head.playing = head.recording = true;
    test::runBlock (p);
    const auto lastTakeBlock = p.transport.lastBlockMs.load();
    p.setNonRealtime (true);

    for (int i = 0; i < 10; ++i)
        test::runBlock (p);

    EXPECT_EQ (p.transport.lastBlockMs.load(), lastTakeBlock);
    EXPECT_FALSE (TransportWish::from (p.transport.read(), false, lastTakeBlock + 1'500).counts());
}

TEST (Processor, AudioCallbackAllocatesNothingAndTakesNoLock)
{
    TolvoAudioProcessor p;
    test::FakePlayHead head;
    head.playing = true;
    head.recording = true;
    p.setPlayHead (&head);

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);   // warm up anything lazily made on first use

    // Another thread holds every lock the processor has; the audio callback must
    // still run to the end (a lock taken here would hang the test).
    test::Signal locked, release;
    std::thread holder ([&]
                        {
                            const GuardLock::Held a (configLock);
                            const GuardLock::Held b (p.board.uiLock);
                            locked.raise();
                            release.waitFor (std::chrono::seconds (60));
                        });

    if (! locked.waitFor())
    {
        release.raise();
        holder.join();
        FAIL() << "the other thread never took the locks";
    }

    countAllocations = true;
    allocations = 0;

    for (int i = 0; i < 100; ++i)
        p.processBlock (buffer, midi);

    countAllocations = false;
    release.raise();
    holder.join();

    EXPECT_EQ (allocations, 0);
    EXPECT_GT (p.transport.lastRecMs.load(), 0);
}

TEST (Processor, ConstructionReadsTheSavedLamp)
{
    test::ScopedCleanSettings clean;
    auto* settings = appSettings();
    settings->setValue ("ip", "127.0.0.1");
    settings->setValue ("studio", 3);

    TolvoAudioProcessor p;

    EXPECT_EQ (p.config.espIp, "127.0.0.1");
    EXPECT_EQ (p.config.studio.load(), 3);
    EXPECT_EQ (p.config.espPort, 4302);
    EXPECT_EQ (p.board.statusText, juce::String::fromUTF8 ("Searching for Korbelin\xe2\x80\xa6"));
}
