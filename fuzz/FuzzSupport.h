#pragma once

#include "AppSettings.h"
#include "PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// libFuzzer's entry points.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);

/** What the fuzz targets share: a failed invariant stops the run with a message and a
    trap (libFuzzer keeps the input that did it), and the processor they drive is made
    once per process, only inside scripts/isolated. */
namespace fuzz
{
    [[noreturn]] inline void fail (const char* what, const char* file, int line, const juce::String& detail = {})
    {
        std::fprintf (stderr, "\n*** invariant failed: %s (%s:%d)\n%s\n", what, file, line, detail.toRawUTF8());
        std::fflush (stderr);
        __builtin_trap();
    }

    // The processor binds sockets and probes the lamp's setup address, and writes a
    // settings file in HOME: refuse to make one outside the private namespace.
    inline void requireIsolation()
    {
        ifaddrs* list = nullptr;

        if (getifaddrs (&list) != 0)
        {
            std::fprintf (stderr, "refusing to run: getifaddrs failed\n");
            std::exit (2);
        }

        for (auto* a = list; a != nullptr; a = a->ifa_next)
        {
            if ((a->ifa_flags & IFF_LOOPBACK) == 0)
            {
                std::fprintf (stderr, "refusing to run: network interface '%s' is not loopback; "
                                      "run through scripts/isolated\n", a->ifa_name);
                std::exit (2);
            }
        }

        freeifaddrs (list);

        const char* home = std::getenv ("HOME");
        const auto* pw = getpwuid (getuid());

        if (home == nullptr || *home == 0 || (pw != nullptr && std::strcmp (pw->pw_dir, home) == 0))
        {
            std::fprintf (stderr, "refusing to run: HOME is not a throw-away folder; run through scripts/isolated\n");
            std::exit (2);
        }
    }

    struct ProcessorHarness
    {
        juce::ScopedJuceInitialiser_GUI juce;
        TolvoAudioProcessor processor;
    };

    /** The one processor of this process. Never destroyed: its destructor would send the
        lamp an Off state, and tearing the framework down at exit buys nothing here. No
        message loop runs, so its timer never ticks and it never probes. */
    inline TolvoAudioProcessor& processor()
    {
        static auto* harness = new ProcessorHarness();
        return harness->processor;
    }

    /** Puts the configuration back to a fresh instance's, so each input starts alike. */
    inline void resetConfiguration (TolvoAudioProcessor& p)
    {
        p.espIp = {};
        p.espPort = 4300;
        p.wifiSsid = {};
        p.wifiPass = {};
        p.setupIp = "192.168.4.1";
        p.setupPort = 4212;
        p.brightness = 100;
        p.lampMode = 0;
        p.studio = 1;
    }

    /** The configuration that the project state and the settings file carry. */
    struct Configuration
    {
        juce::String espIp, wifiSsid, wifiPass, setupIp;
        int espPort = 0, setupPort = 0, brightness = 0, lampMode = 0, studio = 0;

        static Configuration of (const TolvoAudioProcessor& p)
        {
            return { p.espIp, p.wifiSsid, p.wifiPass, p.setupIp, p.espPort, p.setupPort,
                     p.brightness.load(), p.lampMode.load(), p.studio.load() };
        }

        juce::String describe() const
        {
            return "ip='" + espIp + "' port=" + juce::String (espPort) + " ssid='" + wifiSsid
                 + "' pass=(" + juce::String (wifiPass.length()) + " chars) setupIp='" + setupIp + "' setupPort=" + juce::String (setupPort)
                 + " brightness=" + juce::String (brightness) + " mode=" + juce::String (lampMode)
                 + " studio=" + juce::String (studio);
        }
    };

    /** The limits every read of the configuration must leave it in, whatever it read. */
    inline void checkLimits (const TolvoAudioProcessor& p)
    {
        const auto c = Configuration::of (p);

        if (c.brightness < 5 || c.brightness > 100 || (c.lampMode != 0 && c.lampMode != 1) || c.studio < 0 || c.studio > 5)
            fail ("configuration within its limits", __FILE__, __LINE__, c.describe());
    }
}

#define FUZZ_CHECK(condition, detail) \
    do { if (! (condition)) ::fuzz::fail (#condition, __FILE__, __LINE__, (detail)); } while (false)
