#pragma once

#include "config/AppSettings.h"
#include "credentials/CredentialStore.h"
#include "IsolationGuard.h"
#include "support/TestKeeper.h"
#include "processor/PluginProcessor.h"
#include "window/StatusTexts.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

// libFuzzer's entry points.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);

#define FUZZ_CHECK(condition, detail)                       \
 do                                                         \
 {                                                          \
  if (! (condition))                                        \
   ::fuzz::fail (#condition, __FILE__, __LINE__, (detail)); \
 } while (false)

/** What the fuzz targets share: a failed invariant stops the run with a message and a
    trap (libFuzzer keeps the input that did it), and a fresh processor for each input,
    made only inside scripts/isolated. */
namespace fuzz
{
    [[noreturn]] inline void fail (const char* what, const char* file, int line, const juce::String& detail = {})
    {
        std::fprintf (stderr, "\n*** invariant failed: %s (%s:%d)\n%s\n", what, file, line, detail.toRawUTF8());
        std::fflush (stderr);
        __builtin_trap();
    }

    // The processor binds sockets, probes the lamp's setup address and writes a settings
    // file in HOME: refuse to make one outside the private namespace. Once that is sure, the
    // settings file moves to a folder in memory where the machine has one: each input
    // writes it several times, and on a disk that halves the inputs a second.
    inline void requireIsolation()
    {
        isolation::require ("fuzz target");

        static std::string memoryHome = "/dev/shm/tolvo-fuzz.XXXXXX";

        if (juce::File ("/dev/shm").isDirectory() && mkdtemp (memoryHome.data()) != nullptr)
        {
            setenv ("HOME", memoryHome.c_str(), 1);
            std::atexit ([]
                         {
                             juce::File (memoryHome).deleteRecursively();
                         });
        }
    }

    /** No credential store: every call fails at once, as a locked store's would, and the
        password lives in memory only. The sanitizer tree links the platform's store for
        the tests; an input never waits on its daemon, and a password an input sets never
        reaches it. */
    struct NoStore final : CredentialStore::Backend
    {
        CredentialStore::Result store (const juce::String&) override { return CredentialStore::Result::unavailable; }
        CredentialStore::Result read (juce::String&) override { return CredentialStore::Result::unavailable; }
        CredentialStore::Result remove() override { return CredentialStore::Result::unavailable; }
    };

    /** The framework, once per process. No message loop runs, so no processor's timer ever
        ticks or probes. The password keeper talks to no store from the start. Shut down at
        the end of the run (end()), so that what a long run reports is the plug-in's. */
    inline juce::ScopedJuceInitialiser_GUI*& framework()
    {
        static juce::ScopedJuceInitialiser_GUI* f = nullptr;
        return f;
    }

    inline void initialiseFramework()
    {
        if (framework() != nullptr)
            return;

        // Never destroyed: the keeper may call it until the very end.
        static auto* noStore = new NoStore();
        test::startKeeperOver (noStore);
        framework() = new juce::ScopedJuceInitialiser_GUI();
    }

    /** Where the settings file lives (HOME is the throw-away one of scripts/isolated). */
    inline juce::File settingsFileLocation()
    {
        initialiseFramework();
        const AppSettings settings;
        return settings.getFile();
    }

    /** The configuration that the project state and the settings file carry. */
    struct Configuration
    {
        juce::String espIp, wifiSsid, wifiPass, setupIp;
        int espPort = 0, setupPort = 0, brightness = 0, lampMode = 0, studio = 0;

        static Configuration of (const TolvoAudioProcessor& p)
        {
            return { p.config.espIp, p.config.wifiSsid, p.config.wifiPass, p.config.setupIp, p.config.espPort, p.config.setupPort,
                     p.config.brightness.load(), p.config.lampMode.load(), p.config.studio.load() };
        }

        juce::String describe() const
        {
            return "ip='" + espIp + "' port=" + juce::String (espPort) + " ssid='" + wifiSsid
                + "' pass=(" + juce::String (wifiPass.length()) + " chars) setupIp='" + setupIp + "' setupPort=" + juce::String (setupPort)
                + " brightness=" + juce::String (brightness) + " mode=" + juce::String (lampMode)
                + " studio=" + juce::String (studio);
        }
    };

    /** The processor of the current input, and the voice it shares with every instance,
        held across inputs: starting the voice's clock thread and sockets for each input
        would cost about twenty times what the input itself costs. */
    struct Held
    {
        // Any timer holds the framework's timer thread, which otherwise stops with each
        // input's processor and starts again with the next one, as no host's does: a host
        // has timers of its own. Never started.
        struct HostTimer final : juce::Timer
        {
            void timerCallback() override {}
        };

        std::unique_ptr<HostTimer> hostTimer;
        std::optional<TolvoAudioProcessor> processor;
        std::unique_ptr<juce::SharedResourcePointer<LampVoice>> voice;
    };

    inline Held& held()
    {
        static auto* h = []
        {
            initialiseFramework();
            auto* made = new Held();
            made->hostTimer = std::make_unique<Held::HostTimer>();
            made->voice = std::make_unique<juce::SharedResourcePointer<LampVoice>>();
            return made;
        }();
        return *h;
    }

    inline std::optional<TolvoAudioProcessor>& processorSlot() { return held().processor; }

    /** The end of a run, as a host that quits properly ends: the last instance goes (the
        settings write what is unsaved and close), then the voice, then the framework.
        Registered once an input has run, so that it runs before the end of the process
        destroys what that input made of the framework. */
    inline void end()
    {
        held().processor.reset();
        held().voice.reset();
        held().hostTimer.reset();
        test::keeper().waitUntilIdle();
        delete std::exchange (framework(), nullptr);
    }

    inline void endWithTheRun()
    {
        static const bool registered = std::atexit (end) == 0;
        juce::ignoreUnused (registered);
    }

    /** After an input: the processor lets go of the lamp address before it goes, and the
        threads it started are idle. */
    inline void finish (TolvoAudioProcessor& p)
    {
        p.config.espIp = {};

        // The writer and the keeper finish what this input asked of them inside it: libFuzzer
        // counts every thread's allocations against the input, and looks for leaks while
        // they run when the counts differ.
        p.settings->waitUntilWritten();
        test::keeper().waitUntilIdle();
        endWithTheRun();
    }

    /** A processor as a host makes it, with nothing of an earlier input carried over: the
        last input's instance gone and with it the process's settings object, no settings
        file, nothing known of a password. Each input starts from here, so a saved input
        reproduces on its own. */
    inline TolvoAudioProcessor& freshProcessor (const juce::File& settingsFile)
    {
        auto& slot = processorSlot();
        slot.reset();   // the last instance: the settings object writes what is unsaved, and closes

        settingsFile.deleteFile();
        settingsFile.getSiblingFile (settingsFile.getFileName() + ".bak").deleteFile();
        test::startKeeperOver();
        auto& p = slot.emplace();

        // The defaults a new instance has with no settings file; anything an earlier input
        // left behind shows here, not as an input that reproduces only after another.
        const Configuration asConstructed { {}, {}, {}, "192.168.4.1", 4300, 4212, 100, 0, 1 };
        FUZZ_CHECK (Configuration::of (p).describe() == asConstructed.describe(), Configuration::of (p).describe());
        return p;
    }

    /** The limits every read of the configuration must leave it in, whatever it read. */
    inline void checkLimits (const TolvoAudioProcessor& p)
    {
        const auto c = Configuration::of (p);

        if (c.brightness < 5 || c.brightness > 100 || (c.lampMode != 0 && c.lampMode != 1) || c.studio < 0 || c.studio > 5)
            fail ("configuration within its limits", __FILE__, __LINE__, c.describe());
    }
}
