#pragma once

#include "config/AppSettings.h"
#include "credentials/CredentialStore.h"
#include "support/TestKeeper.h"
#include "processor/PluginProcessor.h"
#include "credentials/SecretSearch.h"
#include "LampSim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test
{
    struct ScopedCleanSettings;
}

/** The process's settings object, as a processor or the test holds it: with none open, the
    test's ScopedCleanSettings opens it (a test never opens one unawares). */
AppSettings* appSettings();

namespace test
{
    /** A play head whose answer the test sets. */
    struct FakePlayHead : juce::AudioPlayHead
    {
        bool hasPosition = true;
        bool playing = false;
        bool recording = false;

        juce::Optional<PositionInfo> getPosition() const override
        {
            if (! hasPosition)
                return {};

            PositionInfo info;
            info.setIsPlaying (playing);
            info.setIsRecording (recording);
            return info;
        }
    };

    /** Makes the next processor believe it runs inside the given plug-in wrapper. */
    struct ScopedWrapperType
    {
        explicit ScopedWrapperType (juce::AudioProcessor::WrapperType type)
        {
            juce::AudioProcessor::setTypeOfNextNewPlugin (type);
        }

        ~ScopedWrapperType()
        {
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        }
    };

    /** Starts and ends a test with no settings file, no stored password (in the test
        programs' own credential-store item) and the process's settings object opened
        afresh: it holds the object for the test, as an instance would, and opens it again
        when a test asks for it after closing it (see appSettings()). */
    struct ScopedCleanSettings
    {
        ScopedCleanSettings() : outer (std::exchange (active(), this))
        {
            // Inside another one (a case of a table): that one lets go, and this starts over.
            if (outer != nullptr)
                outer->close();

            wipe();
            held.emplace();
        }

        ~ScopedCleanSettings()
        {
            held.reset();
            active() = outer;
            wipe();
        }

        /** Closes the settings object, removes what it kept, and opens it again: a test
            that starts over (no processor may hold the object). */
        void startOver()
        {
            close();
            wipe();
            held.emplace();
        }

        /** Lets go of the settings object, which closes as when a host's last instance
            leaves (no processor may hold it); the next processor, or the test's next
            appSettings(), opens it again and reads the file. */
        void close()
        {
            held.reset();
            EXPECT_FALSE (juce::SharedResourcePointer<AppSettings>::getSharedObjectWithoutCreating().has_value())
                << "a processor still holds the settings";
        }

        /** Opens the settings object for the test when nothing holds it. */
        void open()
        {
            if (! held.has_value())
                held.emplace();
        }

        static ScopedCleanSettings*& active()
        {
            static ScopedCleanSettings* current = nullptr;
            return current;
        }

        /** Removes the settings file and what lies beside it, and the stored password. */
        static void wipe()
        {
            test::keeper().forget();
            test::startKeeperOver();

            const auto folder = settingsFolder();

            for (const char* name : { "Korbelin.settings", "Korbelin.settings.bak", "Korbelin.settings.new" })
                folder.getChildFile (name).deleteFile();
        }

        /** The folder the settings file lives in (in the test's own HOME). */
        static juce::File settingsFolder()
        {
            return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".Korbelin");
        }

        ScopedCleanSettings* const outer;
        std::optional<juce::SharedResourcePointer<AppSettings>> held;
    };
}

inline AppSettings* appSettings()
{
    if (auto held = juce::SharedResourcePointer<AppSettings>::getSharedObjectWithoutCreating())
        return &**held;   // others hold it still

    if (test::ScopedCleanSettings::active() == nullptr)
    {
        ADD_FAILURE() << "no ScopedCleanSettings: the test would open the settings unawares";
        std::abort();
    }

    test::ScopedCleanSettings::active()->open();
    return &**test::ScopedCleanSettings::active()->held;
}

namespace test
{

    /** A credential store the test controls: what each call answers, how often each was
        made, and a gate that holds every call (as an unanswered prompt would) until the
        test opens it or the keeper cancels. A locked item behaves as the Secret Service's
        does: it is found, but without its secret and without any error, and a delete
        passes it over; both answers go through the platform code's own decisions. */
    struct FakeStore : CredentialStore::Backend
    {
        using Result = CredentialStore::Result;

        Result store (const juce::String& password) override
        {
            std::unique_lock<std::mutex> lock (mutex);
            ++stores;
            written.push_back (password);

            if (! passGate (lock))
                return Result::unavailable;

            if (storeAnswer == Result::ok && isLocked())
                return Result::unavailable;   // nothing written, no error: as a dismissed prompt

            if (storeAnswer == Result::ok)
                item = password;

            return storeAnswer;
        }

        Result read (juce::String& password) override
        {
            std::unique_lock<std::mutex> lock (mutex);
            ++reads;

            if (! passGate (lock))
                return Result::unavailable;

            if (readAnswer != Result::ok)
                return readAnswer;

            return CredentialStore::readFromHits (! isLocked(), hits (true), password);
        }

        Result remove() override
        {
            std::unique_lock<std::mutex> lock (mutex);
            ++removes;

            if (! passGate (lock))
                return Result::unavailable;

            if (removeAnswer != Result::ok)
                return removeAnswer;

            return CredentialStore::removeHits (! isLocked(), hits (false), [this] (const CredentialStore::SearchHit&)
                                                {
                                                    item.reset();
                                                    return true;
                                                });
        }

        void cancel() override
        {
            const std::lock_guard<std::mutex> lock (mutex);
            ++cancels;
            cancelled = true;
            gate.notify_all();
        }

        void close()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            open = false;
        }

        void reopen()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            open = true;
            gate.notify_all();
        }

        /** True once a call is waiting at the closed gate. */
        bool someoneWaits()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return waiting > 0;
        }

        int calls()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return stores + reads + removes;
        }

        std::mutex mutex;
        std::condition_variable gate;
        bool open = true, cancelled = false;
        int waiting = 0;

        Result storeAnswer = Result::ok, readAnswer = Result::ok, removeAnswer = Result::ok;
        std::optional<juce::String> item;
        bool locked = false;             // the item's collection is locked...
        bool unlockAnswered = false;     // ...and the user answers the unlock prompt
        bool hidesLockedItems = false;   // a locked collection's items are not found at all (KeePassXC)
        int stores = 0, reads = 0, removes = 0, cancels = 0;
        std::vector<juce::String> written;

    private:
        bool isLocked() const { return locked && ! unlockAnswered; }

        std::vector<CredentialStore::SearchHit> hits (bool withSecret) const
        {
            std::vector<CredentialStore::SearchHit> found;

            if (item.has_value() && ! (hidesLockedItems && isLocked()))
            {
                CredentialStore::SearchHit hit;
                hit.locked = isLocked();
                hit.loaded = withSecret && ! hit.locked;

                if (hit.loaded)
                    hit.secret = item->toStdString();

                found.push_back (hit);
            }

            return found;
        }

        bool passGate (std::unique_lock<std::mutex>& lock)
        {
            ++waiting;
            gate.wait (lock, [this]
                       {
                           return open || cancelled;
                       });
            --waiting;
            return ! cancelled;
        }
    };

    /** Puts a fake in the credential store's place for one test, with nothing known. */
    struct ScopedFakeStore
    {
        ScopedFakeStore() { test::startKeeperOver (&fake); }
        ~ScopedFakeStore()
        {
            fake.reopen();
            test::startKeeperOver (nullptr);
        }

        FakeStore* operator->() { return &fake; }
        FakeStore fake;
    };

    /** Waits until the condition holds, for at most `limit`; true when it did. A test that
        waits for another thread must fail when that thread never comes, not hang the suite. */
    template <typename Condition>
    bool eventually (Condition condition, std::chrono::milliseconds limit = std::chrono::seconds (10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }

    /** A flag one thread raises and another waits for, without spinning a core. */
    struct Signal
    {
        void raise()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                raised = true;
            }

            changed.notify_all();
        }

        /** True once raised; false when `limit` passed first. */
        bool waitFor (std::chrono::milliseconds limit = std::chrono::seconds (10))
        {
            std::unique_lock<std::mutex> lock (mutex);
            return changed.wait_for (lock, limit, [this]
                                     {
                                         return raised;
                                     });
        }

        std::mutex mutex;
        std::condition_variable changed;
        bool raised = false;
    };

    /** A starting point for driven time far from 0, where 0 would mean "never". */
    constexpr std::int64_t t0 = 10'000'000;

    /** Runs one audio block through the processor. */
    inline void runBlock (TolvoAudioProcessor& p)
    {
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        p.processBlock (buffer, midi);
    }

    /** A simulated lamp on loopback; every datagram the plug-in sent is already queued
        when a send returns, so pump (0) hands the test everything sent so far. */
    inline std::unique_ptr<lampsim::Simulator> openLamp (lampsim::Options options)
    {
        auto sim = std::make_unique<lampsim::Simulator> (options);

        if (! sim->open())
        {
            ADD_FAILURE() << "lamp simulator did not open: " << sim->lastError();
            return nullptr;
        }

        return sim;
    }

    /** The lamp most tests stand beside: studio 1 on 127.0.0.1 (its state port 4300), its
        configuration port any free one. */
    inline std::unique_ptr<lampsim::Simulator> openStudioLamp()
    {
        lampsim::Options options;
        options.configPort = 0;
        return openLamp (options);
    }

    /** A bare UDP endpoint on a loopback address, for datagrams no lamp would send. */
    struct UdpPeer
    {
        explicit UdpPeer (const char* address = "127.0.0.1", int port = 0)
        {
            fd = ::socket (AF_INET, SOCK_DGRAM, 0);
            int one = 1;
            ::setsockopt (fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof (one));
            sockaddr_in local {};
            local.sin_family = AF_INET;
            local.sin_port = htons ((uint16_t) port);
            ::inet_pton (AF_INET, address, &local.sin_addr);
            bound = ::bind (fd, (sockaddr*) &local, sizeof (local)) == 0;
        }

        ~UdpPeer() { ::close (fd); }

        bool sendTo (int port, const std::string& bytes, const char* address = "127.0.0.1") const
        {
            sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons ((uint16_t) port);
            ::inet_pton (AF_INET, address, &to.sin_addr);
            return ::sendto (fd, bytes.data(), bytes.size(), 0, (sockaddr*) &to, sizeof (to)) == (ssize_t) bytes.size();
        }

        /** Every datagram already queued, as byte strings. */
        std::vector<std::string> drain() const
        {
            std::vector<std::string> result;
            char buffer[2048];

            for (;;)
            {
                const auto n = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);

                if (n < 0)
                    break;

                result.emplace_back (buffer, (size_t) n);
            }

            return result;
        }

        int fd = -1;
        bool bound = false;
    };

    /** Any text in the framework's wrapping of a plug-in state, byte for byte
        (copyXmlToBinary cannot carry every byte). */
    inline juce::MemoryBlock rawBlock (const std::string& text)
    {
        juce::MemoryBlock tagged;
        juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("TolvoState"), tagged);

        juce::MemoryOutputStream out;
        out.write (tagged.getData(), 4);
        out.writeInt ((int) text.size());
        out.write (text.data(), text.size());
        return out.getMemoryBlock();
    }

    inline std::vector<std::string> texts (const std::vector<lampsim::Received>& received)
    {
        std::vector<std::string> result;

        for (auto& r : received)
            result.push_back (r.text);

        return result;
    }

    /** Sets (or, with nullptr, removes) an environment variable for one scope. */
    struct ScopedVariable
    {
        ScopedVariable (const char* nameToUse, const char* value) : name (nameToUse)
        {
            if (const char* old = std::getenv (name))
                saved = old;

            if (value != nullptr)
                setenv (name, value, 1);
            else
                unsetenv (name);
        }

        ~ScopedVariable()
        {
            if (saved)
                setenv (name, saved->c_str(), 1);
            else
                unsetenv (name);
        }

        const char* name;
        std::optional<std::string> saved;
    };

    struct ProgramOutcome
    {
        int exitCode = -1;
        std::string output;   // standard output and error, as they came
    };

    /** Runs a program to its end (through the shell, every argument quoted). */
    inline ProgramOutcome runProgram (const std::vector<std::string>& argv)
    {
        std::string command;

        for (const auto& a : argv)
        {
            command += "'";

            for (char c : a)
                command += c == '\'' ? std::string ("'\\''") : std::string (1, c);

            command += "' ";
        }

        ProgramOutcome outcome;

        if (auto* pipe = popen ((command + "2>&1").c_str(), "r"))
        {
            char buffer[4096];

            for (size_t n; (n = fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
                outcome.output.append (buffer, n);

            const int status = pclose (pipe);
            outcome.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        }

        return outcome;
    }

    /** The real user's home folder, as the password database names it. */
    inline std::string passwdHome()
    {
        const auto* pw = getpwuid (getuid());
        return pw != nullptr ? pw->pw_dir : "";
    }
}
