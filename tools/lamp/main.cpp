// tolvo-lamp: a recording light on any screen. It stands on the network as the hardware
// lamp does, and serves a page that shows the lamp's light.

#include "Board.h"
#include "LampConsole.h"
#include "LampNode.h"
#include "Log.h"
#include "Service.h"
#include "StateFile.h"
#include "WebServer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#ifndef TOLVO_LAMP_VERSION
 // Used when the build does not set a version. Whatever replaces it must be a string literal too,
 // because main joins it to neighbouring literals at compile time.
 #define TOLVO_LAMP_VERSION "unknown"
#endif

namespace
{
    using namespace lampcore::console;

    // Only the options handled in this file are spelled out; lampOptionsUsage supplies the shared
    // ones. The defaults 8080, 64 and 8 are typed by hand, so a change to WebOptions has to be
    // repeated here.
    const std::string usage =
        "usage: tolvo-lamp [options]\n"
        + lampOptionsUsage (tolvolamp::NodeOptions {}, "the saved one, else 1", "; /studio/N shows studio N")
        + "  --http-address A      address of the page (default: the lamp's address)\n"
          "  --http-port P         port of the page (default 8080)\n"
          "  --state-file PATH     where studio, brightness and mode are kept\n"
          "                        (default $XDG_STATE_HOME/tolvo-lamp/state or ~/.local/state/tolvo-lamp/state)\n"
          "  --max-viewers N       pages open at once (default 64)\n"
          "  --max-viewers-per-address N\n"
          "                        pages open at once from one address (default 8)\n"
          "  --studio-network      allow addresses outside 127.0.0.0/8: run on the studio's own network\n"
          "  --free-bind           bind --address even before it is on this computer (a service that\n"
          "                        starts before the network; it hears once the address comes up)\n"
          "  --verbose             a console line for every datagram (without it: changes of the light,\n"
          "                        settings and resets only)\n"
          "  --version             the program's version\n"
          "  --help                this text\n"
          "Without --studio-network, addresses outside 127.0.0.0/8 are refused unless the program\n"
          "runs inside the private network namespace of scripts/isolated. 0.0.0.0, multicast and\n"
          "reserved addresses are refused everywhere. The page is read-only.\n";

    // An empty httpAddress or statePath means the option was not given. parseCommandLine fills in
    // the first from the lamp's address, main the second from the environment.
    struct CommandLine
    {
        tolvolamp::NodeOptions lamp;
        ProgramOptions program;
        tolvolamp::WebOptions web;
        std::string httpAddress;
        std::string statePath;
        bool verbose = false;
    };

    CommandLine parseCommandLine (int argc, char** argv)
    {
        CommandLine result;
        auto& o = result.lamp;

        // The handler returns false for an option it does not know. It calls value() only in the
        // branches of options that take one, so a plain switch such as --verbose asks for no
        // argument.
        readOptions (argc, argv, o, result.program, [&] (const std::string& option, const std::function<std::string()>& value)
                     {
                         if (option == "--http-address")
                             result.httpAddress = value();
                         else if (option == "--http-port")
                             result.web.port = int (parseInteger (option, value(), 1, 65535));
                         else if (option == "--state-file")
                             result.statePath = value();
                         else if (option == "--max-viewers")
                             result.web.maxViewers = int (parseInteger (option, value(), 1, 1000));
                         else if (option == "--max-viewers-per-address")
                             result.web.maxViewersPerAddress = int (parseInteger (option, value(), 1, 1000));
                         else if (option == "--studio-network")
                             o.studioNetwork = true;
                         else if (option == "--verbose")
                             result.verbose = true;
                         else if (option == "--free-bind")
                             o.freeBind = true;
                         else
                             return false;

                         return true;
                     });

        if (result.httpAddress.empty())
            result.httpAddress = o.address;

        // Comes after the fallback above, so a page address taken over from the lamp is checked
        // like one that was typed, and after parsing, so --studio-network counts wherever it
        // stands.
        checkAddresses ({ { "--address", o.address, lampcore::AddressUse::standAt },
                          { "--http-address", result.httpAddress, lampcore::AddressUse::standAt },
                          { "--announce-target", o.announceTarget, lampcore::AddressUse::announceTo } },
                        o.studioNetwork, "--studio-network");

        result.web.address = result.httpAddress;
        // These two options are given once, for the lamp, and hold for the page too.
        result.web.allStudios = o.allStudios;
        result.web.freeBind = o.freeBind;
        return result;
    }
}

// Returns 0 for --version and after a normal stop, 1 when the lamp or the page cannot open, when a
// health problem ended the run or when stopping hangs; otherwise the status readCommandLine hands
// back.
int main (int argc, char** argv)
{
    // Looks through all arguments before any is parsed, so --http-port 0 --version still prints
    // the version.
    for (int i = 1; i < argc; ++i)
    {
        if (std::string (argv[i]) == "--version")
        {
            std::cout << "tolvo-lamp " TOLVO_LAMP_VERSION "\n";
            return 0;
        }
    }

    CommandLine commandLine;

    if (const auto exitStatus = readCommandLine (argc, argv, "tolvo-lamp", usage, parseCommandLine, commandLine))
        return *exitStatus;

    // Every console line goes through the log's own thread: a terminal scrolled back or a
    // pipe nobody reads must never hold up the lamp's answers.
    std::signal (SIGPIPE, SIG_IGN);

    // In the journal every line carries its priority, so `journalctl -p err` shows the errors.
    tolvolamp::Log::Limits logLimits;
    // JOURNAL_STREAM is inherited and stays set when an output is redirected, so each descriptor
    // is compared with it. One match turns priorities on for the whole log.
    logLimits.priorities = tolvolamp::writesToJournal (std::getenv ("JOURNAL_STREAM"), STDOUT_FILENO)
        || tolvolamp::writesToJournal (std::getenv ("JOURNAL_STREAM"), STDERR_FILENO);
    // Declared ahead of the lamp, the page and the saver, whose handlers hold references to it:
    // locals go in reverse order, so the log outlives them.
    tolvolamp::Log log (STDOUT_FILENO, STDERR_FILENO, logLimits);
    const auto now = []
    {
        return tolvolamp::LampNode::steadyMs();
    };
    const bool colour = colourWanted (commandLine.program.noColour, std::getenv ("NO_COLOR"), isatty (STDOUT_FILENO) == 1);

    auto statePath = commandLine.statePath;

    if (statePath.empty())
        statePath = tolvolamp::defaultStatePath (std::getenv ("XDG_STATE_HOME"), std::getenv ("HOME"));

    if (statePath.empty())
        log.error ("tolvo-lamp: HOME and XDG_STATE_HOME are unset and no --state-file was given: "
                   "studio, brightness and mode will not be kept across restarts",
                   now());

    // Starts from the command line's values, so without a state path the assignments below put the
    // same brightness and mode back.
    lampcore::LampState saved;
    saved.studio = commandLine.lamp.studio;
    saved.brightness = commandLine.lamp.brightness;
    saved.mode = commandLine.lamp.mode;

    // loadState must stand before the studioGiven test: the other way round, a given studio would
    // skip the load and lose the saved brightness and mode. With studio 2 saved and 3 given, the
    // lamp takes 3 but keeps the other two from the file.
    if (! statePath.empty() && tolvolamp::loadState (statePath, saved) && ! commandLine.program.studioGiven)
        commandLine.lamp.studio = saved.studio;

    commandLine.lamp.brightness = saved.brightness;
    commandLine.lamp.mode = saved.mode;

    tolvolamp::Board board;
    tolvolamp::LampNode lamp (commandLine.lamp, board);
    tolvolamp::WebServer web (commandLine.web, board);

    // Both are opened before either is started, so a failure here ends the program before the lamp
    // or the page begins to run.
    if (! lamp.open())
    {
        log.error ("tolvo-lamp: " + lamp.lastError(), now());
        return 1;
    }

    if (! web.open())
    {
        log.error ("tolvo-lamp: " + web.lastError(), now());
        return 1;
    }

    std::unique_ptr<tolvolamp::StateSaver> saver;

    if (! statePath.empty())
        saver = std::make_unique<tolvolamp::StateSaver> (statePath, [&log, now] (const std::string& path)
                                                         {
                                                             log.error ("tolvo-lamp: cannot write " + path, now());
                                                         });

    // Set before lamp.start(), so the handler is not replaced under a running thread. It is
    // mutable because ChangeLines lives inside it and carries its state from one call to the next.
    lamp.onHeard = [&log, now, colour, verbose = commandLine.verbose, changes = tolvolamp::ChangeLines()] (const lampcore::Heard& h) mutable
    {
        if (verbose)
            log.detail (heardLine (h, colour), now());
        else if (changes.wanted (h))
            log.line (heardLine (h, colour), now());

        // Independent of the choice above: a note is logged even when the datagram itself gets no
        // line.
        if (! h.note.empty())
            log.error ("tolvo-lamp: " + h.note, now());
    };

    // Holds the saver by reference and tests it on each call, as there is none without a state
    // path. The saver must therefore stay until the lamp has stopped.
    lamp.onSettingsChanged = [&saver, &log, now] (const lampcore::LampState& settings)
    {
        log.line ("tolvo-lamp: studio " + std::to_string (settings.studio) + ", brightness " + std::to_string (settings.brightness)
                      + ", mode " + (settings.mode == 1 ? "pulse" : "classic"),
                  now());

        if (saver != nullptr)
            saver->save (settings);
    };

    stopOnSignals();

    const auto settings = lamp.lamp();
    const auto more = ", brightness " + std::to_string (settings.brightness) + ", mode " + (settings.mode == 1 ? "pulse" : "classic")
        + ", page http://" + commandLine.httpAddress + ":" + std::to_string (web.port()) + "/";
    log.notice (readyLine ("tolvo-lamp", commandLine.lamp, lamp.configPort(), settings.studio, more)
                    + " (version " TOLVO_LAMP_VERSION ")",
                now());

    lamp.start();
    web.start();

    // Under systemd (Type=notify): ready once both threads run, and the watchdog fed only
    // while the page still listens and the lamp's thread still makes its rounds.
    tolvolamp::ServiceNotifier systemd (std::getenv ("NOTIFY_SOCKET"));
    // WATCHDOG_PID names the process the watchdog is meant for, so a setting inherited from a
    // parent does not count. Zero or less means no feeding.
    const auto feedEveryMs = tolvolamp::watchdogFeedMs (std::getenv ("WATCHDOG_USEC"), std::getenv ("WATCHDOG_PID"), (long) getpid());
    int64_t fedMs = 0;
    std::string problem;
    systemd.notify ("READY=1\nSTATUS=lamp on studio " + std::to_string (settings.studio) + ", page on port " + std::to_string (web.port()));

    // The check returns false to end the run and leaves the reason in problem, which the log and
    // systemd are given afterwards.
    const bool stayedWell = runUntilStopped (commandLine.program.durationSeconds, [&]
                                             {
                                                 const auto t = now();
                                                 const auto lastRound = board.lastRoundMs();

                                                 // A thread that has ended does not come back: the program ends, and
                                                 // whoever runs it starts a whole one again.
                                                 problem = tolvolamp::healthProblem (web.listening(), lastRound, t, tolvolamp::roundsDeadAfterMs);

                                                 if (! problem.empty())
                                                     return false;

                                                 // Late rounds only hold back the feeding, while dead
                                                 // ones have already ended the run above; if the
                                                 // rounds recover, feeding resumes. The page is
                                                 // passed as true because it was checked just before.
                                                 // With feedEveryMs 5000 and a feed at 100000, the
                                                 // next is due at 105000.
                                                 if (feedEveryMs > 0 && t - fedMs >= feedEveryMs
                                                     && tolvolamp::healthProblem (true, lastRound, t, tolvolamp::roundsLateAfterMs).empty())
                                                 {
                                                     systemd.notify ("WATCHDOG=1");
                                                     fedMs = t;
                                                 }

                                                 return true;
                                             });

    if (! stayedWell)
        log.error ("tolvo-lamp: " + problem + "; stopping", now());

    systemd.notify (stayedWell ? "STOPPING=1" : "STOPPING=1\nSTATUS=" + problem);

    // Stopping takes well under a second; should anything still hang, a service manager
    // waiting for the lamp must not wait with it. Everything below shares one budget, so the
    // log's last lines never push a normal stop past this.
    const auto stopBegan = now();
    // Captures nothing, so it may outlive main's locals; a normal return from main ends it with
    // the process. It writes straight to stderr because the log may be what hangs, and _Exit skips
    // the destructors and exit handlers that could block again.
    std::thread ([]
                 {
                     std::this_thread::sleep_for (std::chrono::seconds (2));
                     std::fputs ("tolvo-lamp: still stopping after 2 s; leaving now\n", stderr);
                     std::_Exit (1);
                 })
        .detach();

    // The order matters: the lamp stops before the saver goes, so a last change of settings still
    // finds it, and the log stops last because the saver reports failed writes to it.
    web.stop();
    lamp.stop();
    saver.reset();   // what waits is written now

    log.notice ("tolvo-lamp stopped", now());
    // The log gets what is left of 1500 ms, at most 500: after 300 ms of stopping it gets 500,
    // after 1200 it gets 300, after 1600 none. That keeps its wait clear of the 2 s limit above.
    log.stop ((int) std::clamp<int64_t> (1500 - (now() - stopBegan), 0, 500));   // the only wait: ~Log waits no more
    return stayedWell ? 0 : 1;
}
