// Two host processes sharing one settings file: this program, and itself started again
// as the peer (SettingsPeer, which runs only as that peer).

#include "support/SettingsFixture.h"
#include "window/StatusTexts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <atomic>
#include <thread>

namespace
{
    /** This test program started again as a second host process: it holds one instance
        and follows the commands it reads, one a line, answering "peer: ok" to each. */
    struct PeerProcess
    {
        PeerProcess()
        {
            const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
            args = { exe, "--gtest_filter=SettingsPeer.*" };

            for (char** e = environ; *e != nullptr; ++e)
                env.emplace_back (*e);

            env.emplace_back ("TOLVO_SETTINGS_PEER=1");

            std::vector<char*> argv, envp;
            for (auto& a : args)
                argv.push_back (a.data());
            for (auto& e : env)
                envp.push_back (e.data());
            argv.push_back (nullptr);
            envp.push_back (nullptr);

            int toChild[2], fromChild[2];
            EXPECT_EQ (::pipe (toChild), 0);
            EXPECT_EQ (::pipe (fromChild), 0);

            pid = ::fork();

            if (pid == 0)
            {
                ::dup2 (toChild[0], 0);
                ::dup2 (fromChild[1], 1);
                ::close (toChild[1]);
                ::close (fromChild[0]);
                ::execve (argv[0], argv.data(), envp.data());
                ::_exit (127);
            }

            ::close (toChild[0]);
            ::close (fromChild[1]);
            commands = ::fdopen (toChild[1], "w");
            answers = ::fdopen (fromChild[0], "r");
        }

        ~PeerProcess()
        {
            ask ("quit");
            std::fclose (commands);
            std::fclose (answers);
            int status = 0;
            ::waitpid (pid, &status, 0);
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the peer process failed";
        }

        /** Sends one command and waits for its answer (bounded by the peer's own end). */
        bool ask (const std::string& command)
        {
            std::fprintf (commands, "%s\n", command.c_str());
            std::fflush (commands);
            char line[512];

            while (std::fgets (line, sizeof (line), answers) != nullptr)
                if (std::strncmp (line, "peer: ok", 8) == 0)
                    return true;

            return false;
        }

        pid_t pid = -1;
        std::vector<std::string> args, env;
        FILE* commands = nullptr;
        FILE* answers = nullptr;
    };

    std::map<juce::String, juce::String> fileValues()
    {
        std::map<juce::String, juce::String> values;
        const auto xml = juce::parseXML (appSettings()->getFile());

        if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
            return { { "<unparseable>", "" } };

        for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
            values[value->getStringAttribute ("name")] = value->getStringAttribute ("val");

        return values;
    }

    // How long the work held the calling thread.
    template <typename Work>
    std::int64_t measure (Work&& work)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    }

    // A control the user moves, as the window's handler saves it.
    void saveBrightness (TolvoAudioProcessor& p, int value)
    {
        const GuardLock::Held held (configLock);
        p.config.brightness = value;
        p.saveToDisk();
    }
}

// The other side of TwoHostsShareOneFile: run only as its peer process.
TEST (SettingsPeer, FollowsCommands)
{
    if (std::getenv ("TOLVO_SETTINGS_PEER") == nullptr)
        GTEST_SKIP() << "runs only as the peer process of Settings.TwoHostsShareOneFile";

    test::startKeeperOver (nullptr);
    auto p = std::make_unique<TolvoAudioProcessor>();
    std::string command;

    while (std::getline (std::cin, command))
    {
        std::istringstream words (command);
        std::string verb, ip;
        int bright = 0;
        words >> verb >> ip >> bright;

        if (verb == "save")
        {
            p->config.espIp = ip;
            p->config.wifiSsid = "net-" + juce::String (ip);
            p->config.brightness = bright;
            p->saveToDisk();
        }
        else if (verb == "resave")
        {
            p->saveToDisk();   // the same values again, from this process's view
        }
        else if (verb == "reset")
        {
            appSettings()->removeStoredNetwork();
            p->config.espIp = p->config.setupIp;
        }

        // Done when the file holds it: the save is written off this thread.
        appSettings()->flush();
        std::printf ("peer: ok %s\n", verb.c_str());
        std::fflush (stdout);

        if (verb == "quit")
            break;
    }

    p->config.espIp = {};
    p.reset();
}

// Two hosts (this program and a second one started from it, in the same namespace and
// home) save and reset in turn: the file always holds what the last action asked for and
// stays readable; a reset is not undone by the other host's next save of the values it
// had, and a newer lamp address is not overwritten by a stale copy.
TEST_F (Settings, TwoHostsShareOneFile)
{
    cleanSettings.close();
    appSettings()->getFile().deleteFile();

    PeerProcess peer;
    TolvoAudioProcessor here;

    const auto doHere = [&here] (const std::string& command)
    {
        std::istringstream words (command);
        std::string verb, ip;
        int bright = 0;
        words >> verb >> ip >> bright;

        if (verb == "save")
        {
            here.config.espIp = ip;
            here.config.wifiSsid = "net-" + juce::String (ip);
            here.config.brightness = bright;
            here.saveToDisk();
        }
        else if (verb == "resave")
        {
            here.saveToDisk();
        }
        else if (verb == "reset")
        {
            appSettings()->removeStoredNetwork();
            here.config.espIp = here.config.setupIp;
        }

        appSettings()->flush();
    };

    struct Step
    {
        bool inPeer;
        std::string command;
        std::optional<juce::String> ip;   // what the file must hold afterwards (nothing: no entry)
        juce::String bright;
    };

    const Step steps[] = {
        { false, "save 127.0.0.11 21", juce::String ("127.0.0.11"), "21" },
        { true, "save 127.0.0.12 22", juce::String ("127.0.0.12"), "22" },
        { false, "resave", juce::String ("127.0.0.12"), "22" },   // a stale copy overwrites nothing
        { true, "reset", std::nullopt, "22" },
        { false, "resave", std::nullopt, "22" },   // the reset stays
        { false, "resave", std::nullopt, "22" },
        { false, "save 127.0.0.13 23", juce::String ("127.0.0.13"), "23" },
        { true, "save 127.0.0.16 26", juce::String ("127.0.0.16"), "26" },
        { false, "reset", std::nullopt, "26" },
        { true, "resave", std::nullopt, "26" },
        { true, "save 127.0.0.14 24", juce::String ("127.0.0.14"), "24" },
        { false, "save 127.0.0.15 25", juce::String ("127.0.0.15"), "25" },
        { true, "resave", juce::String ("127.0.0.15"), "25" },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE ((step.inPeer ? "peer: " : "here: ") + step.command);

        if (step.inPeer)
            ASSERT_TRUE (peer.ask (step.command));
        else
            doHere (step.command);

        const auto values = fileValues();
        ASSERT_EQ (values.count ("<unparseable>"), 0u);
        EXPECT_EQ (values.count ("ip") > 0 ? std::optional<juce::String> (values.at ("ip")) : std::nullopt, step.ip);
        EXPECT_EQ (values.count ("ssid") > 0, step.ip.has_value());
        EXPECT_EQ (values.count ("bright") > 0 ? values.at ("bright") : juce::String(), step.bright);
    }

    here.config.espIp = {};
}

// Another process holds the settings file's lock for ten seconds (a host stuck in a save,
// another user's program): this process's message thread never waits for it, and its
// save lands once the lock is free, written by the settings' own thread. The lock is the
// file's own, beside it.
TEST_F (Settings, AHeldLockNeverHoldsTheMessageThread)
{
    TolvoAudioProcessor p;
    {
        const GuardLock::Held held (configLock);
        p.config.espIp = "127.0.0.8";
        p.saveToDisk();
    }

    ASSERT_TRUE (appSettings()->waitUntilWritten());   // the lock is free again
    const auto lockFile = appSettings()->getFile().getSiblingFile ("Korbelin.settings.lock");
    ASSERT_TRUE (lockFile.existsAsFile());

    // The holder: flock(1) in a process of its own, on the same lock file.
    juce::ChildProcess holder;
    ASSERT_TRUE (holder.start (juce::StringArray { "flock", lockFile.getFullPathName(), "sleep", "10" }, 0));
    ASSERT_TRUE (test::eventually ([&lockFile]
                                   {
                                       const int fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
                                       const bool held = fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) != 0;

                                       if (fd >= 0)
                                           ::close (fd);

                                       return held;
                                   }));

    const auto startedHolding = std::chrono::steady_clock::now();
    std::int64_t slowest = measure ([&p]
                                    {
                                        saveBrightness (p, 37);
                                    });
    EXPECT_FALSE (appSettings()->getFile().loadFileAsString().contains ("val=\"37\""));   // held back

    auto now = test::t0;
    bool landed = false;

    while (! landed && std::chrono::steady_clock::now() - startedHolding < std::chrono::seconds (20))
    {
        now += 100;
        slowest = std::max<std::int64_t> (slowest, measure ([&p, now]
                                                            {
                                                                p.runTimerTick (now);
                                                            }));
        landed = appSettings()->getFile().loadFileAsString().contains ("val=\"37\"");

        if (! landed)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    const auto heldFor = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - startedHolding).count();
    std::printf ("[ lock     ] held by another process; the save landed after %lld ms; slowest save or tick %lld ms\n",
                 (long long) heldFor, (long long) slowest);

    EXPECT_TRUE (landed);
    EXPECT_GE (heldFor, 9000);   // not before the holder let go
    EXPECT_LT (slowest, 250);    // waiting for the lock took 2 000 ms a save before
    EXPECT_NE (appSettings()->notice(), StatusTexts::settingsWriteFailed());

    holder.kill();
    const GuardLock::Held held (configLock);
    p.config.espIp = {};
}

// The settings folder on a share that stops answering: a save's file work waits on the
// settings' own thread. The message thread's saves and ticks, and a restore on a host's
// thread, go on at once (none of them holds the configuration's lock across the disk), and
// the save lands, over what the file held, when the disk answers again.
TEST_F (Settings, ADiskThatHangsNeverHoldsTheMessageThread)
{
    TolvoAudioProcessor p;
    juce::MemoryBlock state;

    {
        const GuardLock::Held held (configLock);
        p.config.espIp = "127.0.0.8";
        p.saveToDisk();
        p.getStateInformation (state);
    }

    ASSERT_TRUE (appSettings()->waitUntilWritten());

    // A file whose reading waits until someone writes to it: a FIFO in its place.
    const auto file = appSettings()->getFile();
    ASSERT_TRUE (file.deleteFile());
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), S_IRUSR | S_IWUSR), 0);

    std::int64_t slowest = measure ([&p]
                                    {
                                        saveBrightness (p, 37);
                                    });
    EXPECT_FALSE (appSettings()->waitUntilWritten (300));   // the writer waits on the disk

    for (int i = 1; i <= 10; ++i)
        slowest = std::max<std::int64_t> (slowest, measure ([&p, i]
                                                            {
                                                                EXPECT_TRUE (p.runTimerTick (test::t0 + i * 100));
                                                            }));

    const auto restoreMs = measure ([&p, &state]
                                    {
                                        std::thread host ([&p, &state]
                                                          {
                                                              p.setStateInformation (state.getData(), (int) state.getSize());
                                                          });
                                        host.join();
                                    });
    slowest = std::max<std::int64_t> (slowest, restoreMs);

    // The disk answers, with bytes the read did not expect: each waiting save fails, and
    // says so. Every read that waits is answered until the writer has tried them all.
    std::atomic<bool> answering { true };
    std::thread disk ([&answering, &file]
                      {
                          while (answering)
                          {
                              const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

                              if (fd >= 0)
                              {
                                  juce::ignoreUnused (::write (fd, "<PROPERTIES/>", 13));
                                  ::close (fd);
                              }

                              std::this_thread::sleep_for (std::chrono::milliseconds (5));
                          }
                      });

    EXPECT_FALSE (appSettings()->waitUntilWritten (5000));
    answering = false;
    disk.join();
    EXPECT_EQ (appSettings()->notice(), StatusTexts::settingsWriteFailed());
    std::printf ("[ disk     ] while the file could not be read: slowest save, tick or restore %lld ms\n", (long long) slowest);
    EXPECT_LT (slowest, 100);

    // The share is back, and the file holds another program's key: the next save lands over it.
    ASSERT_TRUE (file.deleteFile());
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"keep\" val=\"theirs\"/></PROPERTIES>"));

    {
        const GuardLock::Held held (configLock);
        p.config.brightness = 44;
        p.saveToDisk();
    }

    EXPECT_TRUE (appSettings()->waitUntilWritten());
    EXPECT_EQ (appSettings()->notice(), juce::String());

    const auto onDisk = file.loadFileAsString();
    EXPECT_TRUE (onDisk.contains ("name=\"bright\" val=\"44\"")) << onDisk;
    EXPECT_TRUE (onDisk.contains ("name=\"keep\" val=\"theirs\"")) << onDisk;

    const GuardLock::Held held (configLock);
    p.config.espIp = {};
}
