#pragma once

#include "AppSettings.h"
#include "CredentialStore.h"
#include "IsolationGuard.h"
#include "PasswordKeeper.h"
#include "PluginProcessor.h"
#include "StatusTexts.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

    /** The framework, once per process and never shut down: tearing it down at exit buys
        nothing here. No message loop runs, so no processor's timer ever ticks or probes.
        The password keeper talks to no store from the start. */
    inline void initialiseFramework()
    {
        static auto* framework = []
        {
            static NoStore noStore;
            PasswordKeeper::useBackendForTests (&noStore);
            return new juce::ScopedJuceInitialiser_GUI();
        }();
        juce::ignoreUnused (framework);
    }

    /** Where the settings file lives (HOME is the throw-away one of scripts/isolated). */
    inline juce::File settingsFileLocation()
    {
        initialiseFramework();
        const auto file = appSettings()->getFile();
        closeAppSettings();
        return file;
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

    /** The one processor every input uses. Making one per input would start and stop the
        voice's clock thread, the password keeper and three sockets for each: about twenty
        times what the input itself costs. */
    inline TolvoAudioProcessor& processor()
    {
        static auto* p = []
        {
            initialiseFramework();
            lastPingMs() = 0;
            return new TolvoAudioProcessor();
        }();

        return *p;
    }

    /** After an input: the settings object lets go of the file, as at the last instance's removal. */
    inline void finish (TolvoAudioProcessor& p)
    {
        p.config.espIp = {};
        closeAppSettings();
    }

    /** The processor as a host makes it, with nothing of an earlier input carried over: its
        configuration and link state as constructed, no settings file (and the settings
        object closed), no probe stamp, nothing known of a password. Each input starts from
        here, so a saved input reproduces on its own. */
    inline TolvoAudioProcessor& freshProcessor (const juce::File& settingsFile)
    {
        auto& p = processor();

        closeAppSettings();
        settingsFile.deleteFile();
        settingsFile.getSiblingFile (settingsFile.getFileName() + ".bak").deleteFile();
        PasswordKeeper::resetForTests();
        lastPingMs() = 0;

        // Everything a state restore or a settings read touches.
        p.config.espIp = {};
        p.config.espPort = 4300;
        p.config.wifiSsid = {};
        p.config.wifiPass = {};
        p.config.setupIp = "192.168.4.1";
        p.config.setupPort = 4212;
        p.config.brightness = 100;
        p.config.lampMode = 0;
        p.config.studio = 1;

        for (auto* flag : { &p.config.brightnessPending, &p.config.brightnessSetByUser, &p.config.modePending, &p.config.modeSetByUser,
                            &p.config.studioPending, &p.config.studioSetByUser, &p.link.espOnline })
            flag->store (false);

        p.link.lastSeenMs = 0;
        p.link.notFoundShown = false;
        p.link.searchStartMs = TolvoAudioProcessor::nowMs();
        p.window.statusText = StatusTexts::setupHint();
        p.config.addressRefusal = {};

        // The defaults a new instance has with no settings file; a field this reset misses
        // shows here, not as an input that reproduces only after another.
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
