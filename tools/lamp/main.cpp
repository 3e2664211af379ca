// tolvo-lamp: a recording light on any screen. It stands on the network as the hardware
// lamp does, and serves a page that shows the lamp's light.

#include "Addresses.h"
#include "Board.h"
#include "IsolationGuard.h"
#include "LampConsole.h"
#include "LampNode.h"
#include "Log.h"
#include "StateFile.h"
#include "WebServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <unistd.h>

#ifndef TOLVO_LAMP_VERSION
 #define TOLVO_LAMP_VERSION "unknown"
#endif

namespace
{
    using lampsim::console::UsageError;
    using lampsim::console::parseInteger;
    using lampsim::console::parseReal;
    using lampsim::console::lightWord;
    using lampsim::console::timeOfDay;

    const char* usage =
        "usage: tolvo-lamp [options]\n"
        "  --address A           IPv4 address the lamp stands at (default 127.0.0.1)\n"
        "  --http-address A      address of the page (default: the lamp's address)\n"
        "  --http-port P         port of the page (default 8080)\n"
        "  --config-port P       configuration port (default 4212)\n"
        "  --studio N            studio 1..5, state port 4299+N (default: the saved one, else 1)\n"
        "  --all-studios         listen on all five state ports; /studio/N shows studio N\n"
        "  --announce-ms MS      announce every MS milliseconds to port 4211 (default 2000, 0 never)\n"
        "  --announce-target A   where announcements go (default 127.0.0.1; on a studio\n"
        "                        network its broadcast address, e.g. 192.168.1.255)\n"
        "  --state-file PATH     where studio, brightness and mode are kept\n"
        "                        (default $XDG_STATE_HOME/tolvo-lamp/state or ~/.local/state/tolvo-lamp/state)\n"
        "  --max-viewers N       pages open at once (default 64)\n"
        "  --max-viewers-per-address N\n"
        "                        pages open at once from one address (default 8)\n"
        "  --studio-network      allow addresses outside 127.0.0.0/8: run on the studio's own network\n"
        "  --duration S          exit after S seconds (default 0, until Ctrl-C)\n"
        "  --no-color            plain output (also when NO_COLOR is set or the output is no terminal)\n"
        "  --version             the program's version\n"
        "  --help                this text\n"
        "Without --studio-network, addresses outside 127.0.0.0/8 are refused unless the program\n"
        "runs inside the private network namespace of scripts/isolated. 0.0.0.0, multicast and\n"
        "reserved addresses are refused everywhere. The page is read-only.\n";

    struct CommandLine
    {
        tolvolamp::NodeOptions lamp;
        tolvolamp::WebOptions web;
        std::string httpAddress;
        bool studioGiven = false;
        bool studioNetwork = false;
        std::string statePath;
        double durationSeconds = 0.0;
        bool noColour = false;
    };

    // The one place that decides which addresses the program may bind and send to: loopback,
    // or anything inside the private namespace scripts/isolated makes (checked, not taken
    // from a variable), or a studio network when the user asked for it.
    bool addressPermitted (const std::string& address, bool studioNetwork)
    {
        in_addr parsed {};

        if (inet_pton (AF_INET, address.c_str(), &parsed) != 1)
            return false;

        if (studioNetwork)
            return true;

        return (ntohl (parsed.s_addr) >> 24) == 127 || ! isolation::check().has_value();
    }

    CommandLine parseCommandLine (int argc, char** argv)
    {
        CommandLine result;
        auto& o = result.lamp;

        for (int i = 1; i < argc; ++i)
        {
            const std::string option = argv[i];

            auto value = [&]() -> std::string
            {
                if (i + 1 >= argc)
                    throw UsageError { option + " needs a value" };

                return argv[++i];
            };

            if      (option == "--address")          o.address = value();
            else if (option == "--http-address")     result.httpAddress = value();
            else if (option == "--http-port")        result.web.port = int (parseInteger (option, value(), 1, 65535));
            else if (option == "--config-port")      o.configPort = int (parseInteger (option, value(), 1, 65535));
            else if (option == "--studio")         { o.studio = int (parseInteger (option, value(), lampsim::minStudio, lampsim::maxStudio)); result.studioGiven = true; }
            else if (option == "--all-studios")      o.allStudios = true;
            else if (option == "--announce-ms")      o.announceIntervalMs = int (parseInteger (option, value(), 0, 3600000));
            else if (option == "--announce-target")  o.announceTarget = value();
            else if (option == "--state-file")       result.statePath = value();
            else if (option == "--max-viewers")      result.web.maxViewers = int (parseInteger (option, value(), 1, 1000));
            else if (option == "--max-viewers-per-address") result.web.maxViewersPerAddress = int (parseInteger (option, value(), 1, 1000));
            else if (option == "--studio-network")   result.studioNetwork = true;
            else if (option == "--duration")         result.durationSeconds = parseReal (option, value(), 0.0, 1.0e6);
            else if (option == "--no-color")         result.noColour = true;
            else throw UsageError { "unknown option " + option };
        }

        if (result.httpAddress.empty())
            result.httpAddress = o.address;

        const std::pair<const char*, tolvolamp::AddressUse> uses[] = {
            { "--address", tolvolamp::AddressUse::standAt },
            { "--http-address", tolvolamp::AddressUse::standAt },
            { "--announce-target", tolvolamp::AddressUse::announceTo } };

        for (const auto& [name, use] : uses)
        {
            const auto& address = use == tolvolamp::AddressUse::announceTo ? o.announceTarget
                                : std::string (name) == "--address" ? o.address : result.httpAddress;

            if (const auto refusal = tolvolamp::addressRefusal (address, use))
                throw UsageError { std::string (name) + " refused: " + *refusal, false };
        }

        for (const auto& address : { o.address, o.announceTarget, result.httpAddress })
            if (! addressPermitted (address, result.studioNetwork))
                throw UsageError { address + " refused: only 127.0.0.0/8 is allowed unless --studio-network is given "
                                   "(or the program runs inside the private namespace of scripts/isolated)", false };

        result.web.address = result.httpAddress;
        result.web.allStudios = o.allStudios;
        return result;
    }

    // The simulator's line format, which scripts read: time, local port, what came, from whom.
    std::string lineFor (const tolvolamp::Heard& h, bool colour)
    {
        std::string line = timeOfDay() + "  :" + std::to_string (h.localPort) + "  ";

        if (h.light)
        {
            line += lightWord (*h.light, colour);

            if (h.ignored)
                line += "  (ignored: not a studio this lamp shows)";
        }
        else
        {
            line += h.shown;

            if (! h.reply.empty())
                line += (h.replyHeld ? "  -> (held, too many replies to this sender) " : "  -> ") + h.reply;
        }

        return line + "  from " + h.from;
    }
}

int main (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::string (argv[i]) == "--version")
        {
            std::cout << "tolvo-lamp " TOLVO_LAMP_VERSION "\n";
            return 0;
        }
    }

    CommandLine commandLine;

    if (const auto exitStatus = lampsim::console::readCommandLine (argc, argv, "tolvo-lamp", usage, parseCommandLine, commandLine))
        return *exitStatus;

    // Every console line goes through the log's own thread: a terminal scrolled back or a
    // pipe nobody reads must never hold up the lamp's answers.
    std::signal (SIGPIPE, SIG_IGN);
    tolvolamp::Log log (STDOUT_FILENO, STDERR_FILENO);
    const auto now = [] { return tolvolamp::LampNode::steadyMs(); };
    const bool colour = tolvolamp::colourWanted (commandLine.noColour, std::getenv ("NO_COLOR"), isatty (STDOUT_FILENO) == 1);

    auto statePath = commandLine.statePath;

    if (statePath.empty())
        statePath = tolvolamp::defaultStatePath (std::getenv ("XDG_STATE_HOME"), std::getenv ("HOME"));

    if (statePath.empty())
        log.error ("tolvo-lamp: HOME and XDG_STATE_HOME are unset and no --state-file was given: "
                   "studio, brightness and mode will not be kept across restarts", now());

    lampsim::LampState saved;
    saved.studio = commandLine.lamp.studio;
    saved.brightness = commandLine.lamp.brightness;
    saved.mode = commandLine.lamp.mode;

    if (! statePath.empty() && tolvolamp::loadState (statePath, saved) && ! commandLine.studioGiven)
        commandLine.lamp.studio = saved.studio;

    commandLine.lamp.brightness = saved.brightness;
    commandLine.lamp.mode = saved.mode;

    tolvolamp::Board board;
    tolvolamp::LampNode lamp (commandLine.lamp, board);
    tolvolamp::WebServer web (commandLine.web, board);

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

    lamp.onHeard = [&log, now, colour] (const tolvolamp::Heard& h)
    {
        log.line (lineFor (h, colour), now());

        if (! h.note.empty())
            log.error ("tolvo-lamp: " + h.note, now());
    };

    lamp.onSettingsChanged = [&saver] (const lampsim::LampState& settings)
    {
        if (saver != nullptr)
            saver->save (settings);
    };

    lampsim::console::stopOnSignals();

    const auto& o = commandLine.lamp;
    const auto settings = lamp.lamp();

    {
        std::string ready = "tolvo-lamp ready on " + o.address + ": config port " + std::to_string (lamp.configPort())
                          + ", studio " + std::to_string (settings.studio) + " (state port "
                          + (o.allStudios ? "4300..4304" : std::to_string (lamp.statePort())) + "), brightness "
                          + std::to_string (settings.brightness) + ", mode " + (settings.mode == 1 ? "pulse" : "classic")
                          + ", page http://" + commandLine.httpAddress + ":" + std::to_string (web.port()) + "/";

        if (o.announceIntervalMs > 0)
            ready += ", announcing every " + std::to_string (o.announceIntervalMs) + " ms to " + o.announceTarget + ":" + std::to_string (o.announcePort);

        log.notice (ready + " (version " TOLVO_LAMP_VERSION ")", now());
    }

    lamp.start();
    web.start();

    lampsim::console::runUntilStopped (commandLine.durationSeconds);

    // Stopping takes well under a second; should anything still hang, a service manager
    // waiting for the lamp must not wait with it.
    std::thread ([]
    {
        std::this_thread::sleep_for (std::chrono::seconds (2));
        std::fputs ("tolvo-lamp: still stopping after 2 s; leaving now\n", stderr);
        std::_Exit (1);
    }).detach();

    web.stop();
    lamp.stop();
    saver.reset();   // what waits is written now

    log.notice ("tolvo-lamp stopped", now());
    log.stop (500);
    return 0;
}
