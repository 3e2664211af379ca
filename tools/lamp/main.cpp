// tolvo-lamp: a recording light on any screen. It stands on the network as the hardware
// lamp does, and serves a page that shows the lamp's light.

#include "Board.h"
#include "LampConsole.h"
#include "LampNode.h"
#include "Log.h"
#include "MqttLink.h"
#include "Service.h"
#include "StateFile.h"
#include "WebServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#ifndef TOLVO_LAMP_VERSION
 // Must be a string literal, whoever defines it: --version and the ready line join it to the
 // literals beside it at compile time.
 #define TOLVO_LAMP_VERSION "unknown"
#endif

namespace
{
    using namespace lampcore::console;

    // The defaults in the web and MQTT lines are typed by hand: 8080, 64 and 8 repeat the
    // initializers of WebOptions, and the two prefixes those of MqttGiven. Change both places
    // together.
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
          "  --name NAME           the lamp's name in MQTT topics and ids, reduced to [a-z0-9_-]\n"
          "                        (default: this computer's host name)\n"
          "  --mqtt URL            also publish the light to an MQTT broker: mqtt://host[:port] (1883),\n"
          "                        mqtts://host[:port] (8883, TLS); Home Assistant finds it by discovery\n"
          "  --mqtt-user NAME      the broker login's user\n"
          "  --mqtt-password-file FILE\n"
          "                        the login's password: the file's first line (never on the command line)\n"
          "  --mqtt-ca FILE        the CA that signed the broker's certificate (default: the system's)\n"
          "  --mqtt-prefix P       the lamp's topics: P/NAME/... (default tolvo-lamp)\n"
          "  --mqtt-discovery-prefix P\n"
          "                        Home Assistant's discovery prefix (default homeassistant)\n"
          "  --verbose             a console line for every datagram (without it: changes of the light,\n"
          "                        settings and resets only)\n"
          "  --version             the program's version\n"
          "  --help                this text\n"
          "Without --studio-network, addresses outside 127.0.0.0/8 are refused unless the program\n"
          "runs inside the private network namespace of scripts/isolated. 0.0.0.0, multicast and\n"
          "reserved addresses are refused everywhere. The page is read-only.\n";

    // What parseCommandLine hands to main. Studio, brightness and mode in lamp are not final yet:
    // main puts the saved ones over them, except a studio given on the command line.
    struct CommandLine
    {
        tolvolamp::NodeOptions lamp;
        ProgramOptions program;
        tolvolamp::WebOptions web;
        std::string httpAddress;
        std::string statePath;
        bool verbose = false;
        // Empty without --mqtt, and then main makes no link. main moves the contents out when it
        // makes the link, so nothing after that may read them.
        std::optional<tolvolamp::MqttOptions> mqtt;
    };

    // The password file's first line; UsageError (status 2) when it cannot be read. The
    // message names the file, never what is in it.
    std::string readPassword (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);

        if (! in)
            throw UsageError { "cannot read --mqtt-password-file " + path + ": " + std::strerror (errno), false };

        // Reads at most 1024 bytes, so a path that names something endless cannot hold up the
        // start.
        std::string text (1024, '\0');
        in.read (text.data(), (std::streamsize) text.size());
        // A file shorter than the buffer puts the stream in a failed state, which is normal here;
        // gcount() still tells how many bytes arrived.
        text.resize ((size_t) in.gcount());

        // Cutting at either character keeps a Windows line ending out of the password: of the 12
        // bytes "secret\r\nnote" the first 6 remain.
        if (const auto end = text.find_first_of ("\r\n"); end != std::string::npos)
            text.resize (end);

        // A file that begins with a line break ends up here too, since its first line is empty.
        if (text.empty())
            throw UsageError { "--mqtt-password-file " + path + " is empty", false };

        return text;
    }

    std::string hostName()
    {
        // The zeroed array and the length of one less keep a final zero byte, even where
        // gethostname cuts a long name without ending it. On failure the name is empty, and
        // mqttOptions decides what that means.
        char name[256] {};
        return ::gethostname (name, sizeof (name) - 1) == 0 ? std::string (name) : std::string();
    }

    // The MQTT options as typed, collected first and judged later by mqttOptions: they may come in
    // any order, so --mqtt-user can stand before the --mqtt it needs.
    struct MqttGiven
    {
        std::string url, user, passwordFile, caFile, name;
        std::string prefix = "tolvo-lamp", discoveryPrefix = "homeassistant";
    };

    // Makes a prefix option given empty equal to one not given; the fallbacks passed in must match
    // the initializers in MqttGiven.
    std::string orDefault (const std::string& given, const char* fallback)
    {
        return given.empty() ? std::string (fallback) : given;
    }

    // Every MQTT option may be given empty (as the service's settings file leaves them): empty is unset.
    std::optional<tolvolamp::MqttOptions> mqttOptions (const MqttGiven& given, bool allStudios)
    {
        namespace mqtt = tolvolamp::mqtt;

        // Without a broker the login and CA options are refused rather than silently dropped.
        // --name and the two prefixes are not checked here, so giving them alone is accepted and
        // changes nothing.
        if (given.url.empty())
        {
            // Only the first pair names its type; the bare braces after it take theirs from it.
            for (const auto& [option, value] : { std::pair { "--mqtt-user", given.user }, { "--mqtt-password-file", given.passwordFile }, { "--mqtt-ca", given.caFile } })
                if (! value.empty())
                    throw UsageError { std::string (option) + " needs --mqtt", false };

            return std::nullopt;
        }

        tolvolamp::MqttOptions o;
        std::string why;
        const auto url = mqtt::parseUrl (given.url, why);

        if (! url)
            throw UsageError { "--mqtt " + mqtt::shownUrl (given.url) + " refused: " + why, false };

        o.url = *url;

        if (! given.caFile.empty() && ! o.url.tls)
            throw UsageError { "--mqtt-ca needs an mqtts:// broker", false };

        // MQTT 3.1.1 has no login with a password but no user name. The reverse, a user without a
        // password, is accepted.
        if (! given.passwordFile.empty() && given.user.empty())
            throw UsageError { "--mqtt-password-file needs --mqtt-user", false };

        for (const auto& [option, value] : { std::pair { "--mqtt-prefix", given.prefix }, { "--mqtt-discovery-prefix", given.discoveryPrefix } })
            if (! mqtt::validPrefix (value, why))
                throw UsageError { std::string (option) + " " + value + " refused: " + why, false };

        const auto name = given.name.empty() ? hostName() : given.name;
        o.names.lamp = mqtt::lampName (name);

        // Judges the reduced name but shows the one before reduction, so the user recognises what
        // was typed or what the computer is called.
        if (o.names.lamp.empty())
            throw UsageError { "the lamp's name \"" + name + "\" has nothing of [a-z0-9_-] left: give one with --name", false };

        o.names.prefix = given.prefix;
        o.names.discoveryPrefix = given.discoveryPrefix;
        o.names.version = TOLVO_LAMP_VERSION;
        o.user = given.user;
        o.caFile = given.caFile;
        o.allStudios = allStudios;

        // Comes last, so the file is opened only after the other MQTT options have passed their
        // checks.
        if (! given.passwordFile.empty())
            o.password = readPassword (given.passwordFile);

        return o;
    }

    // Order matters here: read every option, then fill in defaults that depend on other options,
    // then check the addresses, and only then build the web and MQTT options from the results.
    CommandLine parseCommandLine (int argc, char** argv)
    {
        CommandLine result;
        auto& o = result.lamp;
        MqttGiven mqtt;

        // The callback returns true for an option it took and false for one it does not know. The
        // value comes as a function, so only options that have one ask for it, and a flag such as
        // --verbose does not.
        readOptions (argc, argv, o, result.program, [&] (const std::string& option, const std::function<std::string()>& value)
                     {
                         // Numbers are range-checked as they are read. The port starts at 1, so
                         // the free port that WebOptions allows with 0 cannot be asked for on the
                         // command line.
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
                         else if (option == "--name")
                             mqtt.name = value();
                         else if (option == "--mqtt")
                             mqtt.url = value();
                         else if (option == "--mqtt-user")
                             mqtt.user = value();
                         else if (option == "--mqtt-password-file")
                             mqtt.passwordFile = value();
                         else if (option == "--mqtt-ca")
                             mqtt.caFile = value();
                         else if (option == "--mqtt-prefix")
                             mqtt.prefix = orDefault (value(), "tolvo-lamp");
                         else if (option == "--mqtt-discovery-prefix")
                             mqtt.discoveryPrefix = orDefault (value(), "homeassistant");
                         else
                             return false;

                         return true;
                     });

        // Possible only once all options are read, as --address may come after --http-address or
        // not at all. It precedes the check below so that the address really used is the one
        // checked.
        if (result.httpAddress.empty())
            result.httpAddress = o.address;

        checkAddresses ({ { "--address", o.address, lampcore::AddressUse::standAt },
                          { "--http-address", result.httpAddress, lampcore::AddressUse::standAt },
                          { "--announce-target", o.announceTarget, lampcore::AddressUse::announceTo } },
                        o.studioNetwork, "--studio-network");

        // The page takes these two switches from the lamp's options, so one --free-bind or studio
        // setting governs both. The MQTT link gets allStudios the same way.
        result.web.address = result.httpAddress;
        result.web.allStudios = o.allStudios;
        result.web.freeBind = o.freeBind;
        result.mqtt = mqttOptions (mqtt, o.allStudios);
        return result;
    }
}

int main (int argc, char** argv)
{
    // Looked for before any parsing, so the version is printed even when another option is wrong
    // or a needed file is absent.
    for (int i = 1; i < argc; ++i)
    {
        if (std::string (argv[i]) == "--version")
        {
            std::cout << "tolvo-lamp " TOLVO_LAMP_VERSION "\n";
            return 0;
        }
    }

    CommandLine commandLine;

    // A returned status means the program ends here with it; without one, commandLine has been
    // filled in.
    if (const auto exitStatus = readCommandLine (argc, argv, "tolvo-lamp", usage, parseCommandLine, commandLine))
        return *exitStatus;

    // Every console line goes through the log's own thread: a terminal scrolled back or a
    // pipe nobody reads must never hold up the lamp's answers.
    std::signal (SIGPIPE, SIG_IGN);

    // In the journal every line carries its priority, so `journalctl -p err` shows the errors.
    tolvolamp::Log::Limits logLimits;
    // One setting serves both streams, so it is enough that either of them goes to the journal.
    // systemd puts the journal stream's device and inode in JOURNAL_STREAM.
    logLimits.priorities = tolvolamp::writesToJournal (std::getenv ("JOURNAL_STREAM"), STDOUT_FILENO)
        || tolvolamp::writesToJournal (std::getenv ("JOURNAL_STREAM"), STDERR_FILENO);
    tolvolamp::Log log (STDOUT_FILENO, STDERR_FILENO, logLimits);
    // The one clock for log lines, health checks and the stopping budget. It captures nothing, so
    // the callbacks below can keep copies.
    const auto now = []
    {
        return tolvolamp::LampNode::steadyMs();
    };
    const bool colour = colourWanted (commandLine.program.noColour, std::getenv ("NO_COLOR"), isatty (STDOUT_FILENO) == 1);

    auto statePath = commandLine.statePath;

    if (statePath.empty())
        statePath = tolvolamp::defaultStatePath (std::getenv ("XDG_STATE_HOME"), std::getenv ("HOME"));

    // Not fatal: the lamp runs on, and no StateSaver is made further down.
    if (statePath.empty())
        log.error ("tolvo-lamp: HOME and XDG_STATE_HOME are unset and no --state-file was given: "
                   "studio, brightness and mode will not be kept across restarts",
                   now());

    // Begins with the command line's values, so that without a state path the copying back below
    // changes nothing.
    lampcore::LampState saved;
    saved.studio = commandLine.lamp.studio;
    saved.brightness = commandLine.lamp.brightness;
    saved.mode = commandLine.lamp.mode;
    std::set<int> savedMqttStudios;

    // studioGiven is tested last on purpose: the file must be loaded even when --studio is given,
    // because brightness, mode and the MQTT studios come from it. With --studio 3 and a saved
    // studio 2, the lamp starts on 3 with the saved brightness and mode.
    if (! statePath.empty() && tolvolamp::loadState (statePath, saved, &savedMqttStudios) && ! commandLine.program.studioGiven)
        commandLine.lamp.studio = saved.studio;

    commandLine.lamp.brightness = saved.brightness;
    commandLine.lamp.mode = saved.mode;

    // Declared before the lamp, the link and the page, which all refer to it, so it is destroyed
    // after them.
    tolvolamp::Board board;
    tolvolamp::LampNode lamp (commandLine.lamp, board);
    std::unique_ptr<tolvolamp::MqttLink> link;

    // Captures the pointer variable, not the link, which is made only later; until then /health
    // gets a JSON null. It must be set before the WebServer below receives the options. As web is
    // declared after link, it is also destroyed first.
    if (commandLine.mqtt)
        commandLine.web.mqttHealth = [&link]
        {
            return link != nullptr ? link->healthJson() : std::string ("null");
        };

    tolvolamp::WebServer web (commandLine.web, board);

    // Both opens come before any thread starts, so an address or port that cannot be had ends the
    // program with status 1 before it reports itself ready.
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
    {
        saver = std::make_unique<tolvolamp::StateSaver> (statePath, [&log, now] (const std::string& path)
                                                         {
                                                             log.error ("tolvo-lamp: cannot write " + path, now());
                                                         });
        // Passes on what the file held, not what the lamp runs with: after --studio 3 over a saved
        // 2, saved.studio is still 2.
        saver->known (saved, savedMqttStudios);
    }

    std::string mqttShown;   // for the ready line

    if (commandLine.mqtt)
    {
        auto& m = *commandLine.mqtt;
        // Built before m is moved into the link below, after which its host and names can no
        // longer be relied on.
        mqttShown = ", MQTT " + std::string (m.url.tls ? "mqtts://" : "mqtt://") + m.url.host + ":" + std::to_string (m.url.port) + " as " + m.names.lamp;
        // The studios an earlier run announced, read from the state file; onAnnounced below writes
        // the new set back for the next run.
        m.announcedBefore = savedMqttStudios;
        // Needs web.open() to have succeeded, because the port comes from the server itself.
        m.names.pageUrl = "http://" + commandLine.httpAddress + ":" + std::to_string (web.port()) + "/";
        link = std::make_unique<tolvolamp::MqttLink> (std::move (m), board);
        std::string why;

        // Status 2, as for a usage error, while a failed bind gives 1. The log gets up to half a
        // second to write the reason.
        if (! link->open (why))
        {
            log.error ("tolvo-lamp: " + why, now());
            log.stop (500);
            return 2;
        }

        // Both callbacks are set before link->start(), so none of the link's work after that can
        // miss them.
        link->onLine = [&log, now] (const std::string& line, bool isError)
        {
            if (isError)
                log.error (line, now());
            else
                log.line (line, now());
        };
        link->onAnnounced = [&saver] (const std::set<int>& studios)
        {
            if (saver != nullptr)
                saver->saveMqttStudios (studios);
        };
    }

    // The lambda is mutable because it owns the ChangeLines that decides, from one datagram to the
    // next, whether a line is wanted. With --verbose that is never asked. A note is logged as an
    // error either way.
    lamp.onHeard = [&log, now, colour, verbose = commandLine.verbose, changes = tolvolamp::ChangeLines()] (const lampcore::Heard& h) mutable
    {
        if (verbose)
            log.detail (heardLine (h, colour), now());
        else if (changes.wanted (h))
            log.line (heardLine (h, colour), now());

        if (! h.note.empty())
            log.error ("tolvo-lamp: " + h.note, now());
    };

    // Logs and saves each change. saver is captured by reference and may be null, when there is no
    // state path.
    lamp.onSettingsChanged = [&saver, &log, now] (const lampcore::LampState& settings)
    {
        log.line ("tolvo-lamp: studio " + std::to_string (settings.studio) + ", brightness " + std::to_string (settings.brightness)
                      + ", mode " + (settings.mode == 1 ? "pulse" : "classic"),
                  now());

        if (saver != nullptr)
            saver->save (settings);
    };

    stopOnSignals();

    // Read back from the lamp, so the ready line shows what it really runs with after the saved
    // state was applied.
    const auto settings = lamp.lamp();
    const auto more = ", brightness " + std::to_string (settings.brightness) + ", mode " + (settings.mode == 1 ? "pulse" : "classic")
        + ", page http://" + commandLine.httpAddress + ":" + std::to_string (web.port()) + "/"
        + mqttShown;
    log.notice (readyLine ("tolvo-lamp", commandLine.lamp, lamp.configPort(), settings.studio, more)
                    + " (version " TOLVO_LAMP_VERSION ")",
                now());

    lamp.start();
    web.start();

    if (link != nullptr)
        link->start();

    // Under systemd (Type=notify): ready once both threads run, and the watchdog fed only
    // while the page still listens and the lamp's thread still makes its rounds.
    tolvolamp::ServiceNotifier systemd;
    const auto feedEveryMs = tolvolamp::watchdogFeedMs (std::getenv ("WATCHDOG_USEC"), std::getenv ("WATCHDOG_PID"), (long) getpid());
    // At 0 the first check already feeds the watchdog, unless the clock itself still reads less
    // than feedEveryMs.
    int64_t fedMs = 0;
    // Lives outside the lambda, so the reason is still there for the log and systemd once the run
    // has ended.
    std::string problem;
    systemd.notify ("READY=1\nSTATUS=lamp on studio " + std::to_string (settings.studio) + ", page on port " + std::to_string (web.port()));

    const bool stayedWell = runUntilStopped (commandLine.program.durationSeconds, [&]
                                             {
                                                 const auto t = now();
                                                 const auto lastRound = board.lastRoundMs();

                                                 // A thread that has ended does not come back: the program ends, and
                                                 // whoever runs it starts a whole one again.
                                                 problem = tolvolamp::healthProblem (web.listening(), lastRound, t, tolvolamp::roundsDeadAfterMs);

                                                 if (! problem.empty())
                                                     return false;

                                                 // Two limits on the same last round: past
                                                 // roundsLateAfterMs the feeding stops, past
                                                 // roundsDeadAfterMs the check above ends the
                                                 // program. The first argument is simply true because
                                                 // listening was already checked above. A feedEveryMs
                                                 // of 0 or less turns feeding off.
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
    // Captures nothing, as it may outlive main's variables, and writes to stderr directly because
    // the log could be the very thing that hangs. _Exit runs no destructors, which could block
    // too. On a normal stop the process ends first and takes this thread with it.
    std::thread ([]
                 {
                     std::this_thread::sleep_for (std::chrono::seconds (2));
                     std::fputs ("tolvo-lamp: still stopping after 2 s; leaving now\n", stderr);
                     std::_Exit (1);
                 })
        .detach();

    // The order matters: the page goes first, since its /health asks the link; then the link and
    // the lamp, whose callbacks use the saver; then the saver, and last the log they all write to.
    web.stop();

    if (link != nullptr)
        link->stop (600);   // every light "unknown", then "offline": the will is not sent on a clean stop

    lamp.stop();
    saver.reset();   // what waits is written now

    log.notice ("tolvo-lamp stopped", now());
    // The log gets what is left of 1500 ms, at most 500: after a 300 ms stop 500, after 1200 ms
    // 300, after 1600 ms nothing. That keeps a normal stop below the 2 s of the thread above.
    log.stop ((int) std::clamp<int64_t> (1500 - (now() - stopBegan), 0, 500));   // the only wait: ~Log waits no more
    // A signal or the end of the set duration gives 0; a health problem gives 1, so a service
    // manager can tell that a restart is due.
    return stayedWell ? 0 : 1;
}
