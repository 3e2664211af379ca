#include "IsolationGuard.h"
#include "support/TestSupport.h"

#include <sys/un.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>

#ifndef TOLVO_SOURCE_DIR
 #error "the tests need TOLVO_SOURCE_DIR"
#endif

using isolation::Facts;

namespace
{
    // What scripts/isolated leaves a process to see.
    Facts isolatedFacts()
    {
        Facts f;
        f.ownNamespace = "net:[4026532300]";
        f.referenceNamespace = "net:[4026531840]";
        f.referenceName = "PID 1";
        f.interfacesReadable = true;
        f.home = f.homeResolved = "/tmp/tolvo-home.x1";
        f.realHomesKnown = true;
        f.realHomes = { { "root", "/root" }, { "ada", "/home/ada" } };
        f.busAddress = "unix:path=/tmp/tolvo-home.x1/bus,guid=42";
        f.busSocketExists = true;
        f.markerPath = "/tmp/tolvo-home.x1/.tolvo-isolated";
        f.marker = "netns net:[4026532300]\nbus unix:path=/tmp/tolvo-home.x1/bus,guid=42\n";
        return f;
    }
}

TEST (Isolation, EachFactThatIsNotIsolatedRefuses)
{
    struct Case
    {
        const char* what;
        std::function<void (Facts&)> change;
        const char* refusal;   // nullptr: allowed
    };

    const Case cases[] = {
        { "as scripts/isolated leaves it", [] (Facts&) {}, nullptr },
        { "PID 1's namespace", [] (Facts& f)
          {
              f.referenceNamespace = f.ownNamespace;
          },
          "machine's own network namespace" },
        { "kthreadd's namespace", [] (Facts& f)
          {
              f.referenceNamespace = f.ownNamespace;
              f.referenceName = "the kernel thread kthreadd";
          },
          "that of the kernel thread kthreadd" },
        { "own namespace unreadable", [] (Facts& f)
          {
              f.ownNamespace.clear();
          },
          "cannot be read" },
        { "no reference, not in a user namespace", [] (Facts& f)
          {
              f.referenceNamespace.clear();
          },
          "cannot tell" },
        { "no reference, made in a user namespace", [] (Facts& f)
          {
              f.referenceNamespace.clear();
              f.ownedByChildUserNamespace = true;
          },
          nullptr },
        { "an extra interface", [] (Facts& f)
          {
              f.otherInterfaces = { "dummy0", "eth0" };
          },
          "interface(s) dummy0, eth0 besides loopback" },
        { "interfaces unreadable", [] (Facts& f)
          {
              f.interfacesReadable = false;
          },
          "cannot be listed" },
        { "HOME unset", [] (Facts& f)
          {
              f.home.clear();
              f.homeResolved.clear();
          },
          "HOME is not set" },
        { "HOME missing", [] (Facts& f)
          {
              f.homeResolved.clear();
          },
          "does not exist" },
        { "HOME the real home", [] (Facts& f)
          {
              f.home = f.homeResolved = "/root";
          },
          "home folder of user root" },
        { "HOME the original user's, by another name", [] (Facts& f)
          {
              f.home = "/home/ada/";
              f.homeResolved = "/home/ada";
          },
          "HOME /home/ada/ is the home folder of user ada" },
        { "the user's home unknown", [] (Facts& f)
          {
              f.realHomesKnown = false;
              f.realHomes.clear();
          },
          "home folder is unknown" },
        { "no bus address", [] (Facts& f)
          {
              f.busAddress.reset();
          },
          "DBUS_SESSION_BUS_ADDRESS is not set" },
        { "an abstract bus", [] (Facts& f)
          {
              f.busAddress = "unix:abstract=/tmp/dbus-1";
              f.markerPath.clear();
              f.marker.reset();
          },
          "is not the private one" },
        { "no bus at the address", [] (Facts& f)
          {
              f.busSocketExists = false;
              f.marker.reset();
          },
          nullptr },
        { "no marker", [] (Facts& f)
          {
              f.marker.reset();
          },
          "no marker" },
        { "marker from another namespace", [] (Facts& f)
          {
              f.marker = "netns net:[4026532999]\nbus " + *f.busAddress + "\n";
          },
          "names another" },
        { "marker for another bus", [] (Facts& f)
          {
              f.marker = "netns " + f.ownNamespace + "\nbus unix:path=/run/user/1000/bus\n";
          },
          "names another" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto facts = isolatedFacts();
        c.change (facts);
        const auto why = isolation::refusal (facts);

        if (c.refusal == nullptr)
        {
            EXPECT_FALSE (why.has_value()) << *why;
        }
        else
        {
            EXPECT_TRUE (why.has_value());

            if (why)
            {
                EXPECT_NE (why->find (c.refusal), std::string::npos) << *why;
            }
        }
    }

    // Every reason is given at once.
    auto facts = isolatedFacts();
    facts.otherInterfaces = { "eth0" };
    facts.marker.reset();
    const auto why = isolation::refusal (facts);
    ASSERT_TRUE (why.has_value());
    EXPECT_NE (why->find ("eth0"), std::string::npos) << *why;
    EXPECT_NE (why->find ("no marker"), std::string::npos) << *why;
}

TEST (Isolation, ThisRunReadsAsIsolated)
{
    const auto facts = isolation::readFacts();

    EXPECT_FALSE (facts.ownNamespace.empty());
    EXPECT_TRUE (facts.referenceNamespace != facts.ownNamespace || facts.ownedByChildUserNamespace);
    EXPECT_TRUE (facts.interfacesReadable);
    EXPECT_EQ (facts.otherInterfaces, std::vector<std::string> {});
    EXPECT_TRUE (facts.marker.has_value()) << facts.markerPath;
    EXPECT_EQ (isolation::check(), std::nullopt);
}

//==============================================================================
// The guarded programs themselves, started where they must refuse. Each would send to a
// lamp at 127.0.0.1 (its settings file says so) or write below HOME if it ran.
namespace
{
    // A unix socket listening where a desktop's session bus would.
    struct FakeSessionBus
    {
        explicit FakeSessionBus (const std::string& pathToUse) : path (pathToUse)
        {
            fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf (address.sun_path, sizeof (address.sun_path), "%s", path.c_str());
            listening = ::bind (fd, (sockaddr*) &address, sizeof (address)) == 0 && ::listen (fd, 4) == 0;
        }

        ~FakeSessionBus()
        {
            ::close (fd);
            ::unlink (path.c_str());
        }

        std::string path;
        int fd = -1;
        bool listening = false;
    };

    const char* const settingsText =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
        "  <VALUE name=\"ip\" val=\"127.0.0.1\"/>\n  <VALUE name=\"studio\" val=\"1\"/>\n</PROPERTIES>\n";

    std::string listing (const juce::File& folder)
    {
        std::string result;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            result += entry.getFile().getRelativePathFrom (folder).toStdString() + " " + std::to_string (entry.getFileSize()) + "\n";

        return result;
    }
}

TEST (Isolation, GuardedProgramsRefuseWhereTheyAreNotIsolated)
{
    const std::string source = TOLVO_SOURCE_DIR;
    const std::string self = isolation::detail::readLink ("/proc/self/exe");

    struct Program
    {
        const char* name;
        std::vector<std::string> argv;
        const char* says;   // how its refusal begins
    };

    const Program programs[] = {
        { "tests", { self, "--gtest_filter=LampSend.RemovingThePluginSendsOffOnce" }, "tolvo_tests: refusing to run: " },
        { "benchmarks", { TOLVO_BENCH_PROGRAM, "--benchmark_filter=lampDriveTick|busyTick", "--benchmark_min_time=0.05" }, "tolvo_bench: refusing to run: " },
        { "lamp simulator", { TOLVO_LAMP_SIM_PROGRAM, "--address", "192.168.4.1", "--announce-ms", "50", "--no-color" }, "lamp-sim: --address 192.168.4.1 refused: only 127.0.0.0/8 is allowed outside bash scripts/isolated (" },
        { "shell scripts", { "bash", "-c", "source \"$0\" && isolation_require probe && echo ran", source + "/scripts/isolation.sh" }, "probe: refusing to run: " },
    };

    const auto work = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tolvo-guard", "");
    ASSERT_TRUE (work.createDirectory());

    // Declared before the bus, so it goes after the bus has removed its socket.
    struct RemoveAtEnd
    {
        juce::File folder;
        ~RemoveAtEnd() { folder.deleteRecursively(); }
    } removeWork { work };

    const auto home = work.getChildFile ("home");
    ASSERT_TRUE (home.getChildFile (".Korbelin").createDirectory());
    const auto settings = home.getChildFile (".Korbelin/Korbelin.settings");
    ASSERT_TRUE (settings.replaceWithText (settingsText, false, false, "\n"));
    const auto before = listing (home);
    const auto busPath = work.getChildFile ("bus").getFullPathName().toStdString();
    FakeSessionBus bus (busPath);
    ASSERT_TRUE (bus.listening);
    const auto busAddress = "unix:path=" + busPath + ",guid=0123";
    const auto realHome = test::passwdHome();
    ASSERT_FALSE (realHome.empty());

    test::UdpPeer lampPort ("127.0.0.1", 4300), announcePort ("127.0.0.1", 4211);
    ASSERT_TRUE (lampPort.bound && announcePort.bound);

    struct Setting
    {
        const char* what;
        std::vector<std::string> prefix;   // runs the program in that setting
        const char* reason;
        std::function<void()> prepare;
    };

    // TOLVO_NETNS=1 is what earlier versions trusted: it must make no difference.
    const auto env = [&] (bool withBus)
    {
        std::vector<std::string> v { "timeout", "20", "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "TOLVO_NETNS=1",
                                     "HOME=" + home.getFullPathName().toStdString() };

        if (withBus)
            v.push_back ("DBUS_SESSION_BUS_ADDRESS=" + busAddress);

        return v;
    };

    const auto markerFile = work.getChildFile (isolation::markerName);

    const Setting settingsToTry[] = {
        { "HOME is the real home (a private copy of it is mounted there)",
          { "timeout", "20", "unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
            "real=$1 copy=$2; shift 2; mount -t tmpfs tolvo-home \"$real\" && cp -a \"$copy/.\" \"$real/\" || exit 9; "
            "env HOME=\"$real\" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus \"$@\"; rc=$?; "
            "diff -r \"$copy\" \"$real\" > /dev/null || echo HOME CHANGED; exit $rc",
            "guard", realHome, home.getFullPathName().toStdString() },
          "is the home folder of user",
          [] {} },
        { "a session bus without the marker", env (true), "no marker", [&]
          {
              markerFile.deleteFile();
          } },
        { "a marker from another namespace", env (true), "names another", [&]
          {
              markerFile.replaceWithText ("netns net:[1]\nbus " + busAddress + "\n");
              ::chmod (markerFile.getFullPathName().toRawUTF8(), 0644);
          } },
        { "no session bus address", env (false), "DBUS_SESSION_BUS_ADDRESS is not set", [&]
          {
              markerFile.deleteFile();
          } },
        { "an extra network interface", { "timeout", "20", "unshare", "--net", "--", "bash", "-c", "ip link set lo up && { ip link add tolvo-extra0 type dummy 2> /dev/null || ip link add tolvo-extra0 type bridge; } && "
                                                                                                   "exec env HOME=\"$1\" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus \"${@:2}\"",
                                          "guard", home.getFullPathName().toStdString() },
          "network interface(s) tolvo-extra0 besides loopback",
          [] {} },
    };

    for (const auto& setting : settingsToTry)
    {
        setting.prepare();

        for (const auto& program : programs)
        {
            SCOPED_TRACE (std::string (program.name) + " with " + setting.what);
            auto argv = setting.prefix;
            argv.insert (argv.end(), program.argv.begin(), program.argv.end());
            const auto outcome = test::runProgram (argv);

            EXPECT_EQ (outcome.exitCode, 2) << outcome.output;
            // The refusal comes first; a debug build of the framework only prints its version before.
            const auto refusalAt = outcome.output.find (program.says);
            ASSERT_NE (refusalAt, std::string::npos) << outcome.output;
            const auto printedFirst = outcome.output.substr (0, refusalAt);
            EXPECT_TRUE (printedFirst.empty() || (printedFirst.rfind ("JUCE v", 0) == 0 && printedFirst.find ('\n') == printedFirst.size() - 1))
                << outcome.output;
            EXPECT_NE (outcome.output.find (setting.reason), std::string::npos) << outcome.output;
            EXPECT_NE (outcome.output.find ("bash scripts/isolated"), std::string::npos) << outcome.output;
            EXPECT_EQ (outcome.output.find ("HOME CHANGED"), std::string::npos) << outcome.output;

            EXPECT_EQ (lampPort.drain(), std::vector<std::string> {});
            EXPECT_EQ (announcePort.drain(), std::vector<std::string> {});
            EXPECT_EQ (listing (home), before);
            EXPECT_EQ (settings.loadFileAsString(), juce::String (settingsText));
        }
    }
}
