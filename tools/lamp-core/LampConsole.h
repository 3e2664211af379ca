#pragma once

#include "Addresses.h"
#include "LampLogic.h"
#include "LampStation.h"

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace lampcore
{

    // One datagram as a lamp's console shows it. Made safe to print before it gets here: the
    // text is described, a password never reaches this far.
    struct Heard
    {
        int localPort = 0;
        std::string from;             // "a.b.c.d:port"
        std::string shown;            // the message as describe() prints it
        std::optional<Light> light;   // when it was a lamp state
        bool ignored = false;         // a state the lamp did not take: not its studio's port
        int studio = 0;               // the lamp's studio when it came
        bool backToSetup = false;     // a reset that put the lamp back into setup mode
        std::string reply;
        bool replyHeld = false;   // not sent: this sender has had its share of replies
        bool replyLost = false;   // dropped by a simulated loss
        std::string note;         // what the lamp refused to do, and why (empty: nothing)
    };

}   // namespace lampcore

// What the two lamp programs (lamp-sim and tolvo-lamp) share as console programs: the
// options they both take, the address checks, the log line of a datagram (which scripts
// read) and running until stopped.
namespace lampcore::console
{

    // A bad command line: the program prints the message (and its usage text) and exits 2.
    struct UsageError
    {
        std::string message;
        bool showUsage = true;
    };

    // A whole-string number within [low, high]; anything else is a UsageError naming the option.
    long long parseInteger (const std::string& option, const std::string& text, long long low, long long high);
    double parseReal (const std::string& option, const std::string& text, double low, double high);

    // What both programs take on their command line besides the lamp's setup.
    struct ProgramOptions
    {
        bool studioGiven = false;       // --studio
        double durationSeconds = 0.0;   // --duration
        bool noColour = false;          // --no-color
    };

    // The usage lines of those options, with the program's defaults; studioDefault says what
    // the studio is without --studio, allStudiosMore what --all-studios also does.
    std::string lampOptionsUsage (const LampSetup& defaults, const char* studioDefault, const char* allStudiosMore);

    // Reads `option` when it is one of the shared ones (--address, --config-port, --studio,
    // --all-studios, --announce-ms, --announce-target, --duration, --no-color; value() takes its
    // argument) and says whether it was.
    bool readLampOption (const std::string& option, const std::function<std::string()>& value,
                         LampSetup& lamp, ProgramOptions& program);

    // Reads the whole command line: the shared options into `lamp` and `program`, any other
    // through own (option, value), which says whether it knew it. Throws UsageError.
    template <typename Own>
    void readOptions (int argc, char** argv, LampSetup& lamp, ProgramOptions& program, Own&& own)
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string option = argv[i];

            const std::function<std::string()> value = [&]() -> std::string
            {
                if (i + 1 >= argc)
                    throw UsageError { option + " needs a value" };

                return argv[++i];
            };

            if (! readLampOption (option, value, lamp, program) && ! own (option, value))
                throw UsageError { "unknown option " + option };
        }
    }

    struct GivenAddress
    {
        const char* option;
        std::string address;
        AddressUse use;
    };

    // Refuses (UsageError, no usage text) the first address that is not one host of the kind
    // its option wants, then the first this machine does not let the program use:
    // "--address refused: 0.0.0.0 is not one address ...",
    // "--address 192.168.4.1 refused: only 127.0.0.0/8 is allowed outside bash scripts/isolated (...)".
    // optIn names the option that allows a studio network, for the message (nullptr: none).
    void checkAddresses (const std::vector<GivenAddress>& given, bool studioNetwork, const char* optIn);

    // Reads the command line into `into` with parse, which throws UsageError. Returns the exit
    // status when the program should end here: 0 after printing the usage for --help, 2 after
    // printing a usage error.
    template <typename CommandLine, typename Parse>
    std::optional<int> readCommandLine (int argc, char** argv, const char* program, const std::string& usage,
                                        Parse&& parse, CommandLine& into)
    {
        for (int i = 1; i < argc; ++i)
        {
            if (std::string (argv[i]) == "--help")
            {
                std::cout << usage;
                return 0;
            }
        }

        try
        {
            into = parse (argc, argv);
        }
        catch (const UsageError& e)
        {
            std::cerr << program << ": " << e.message << "\n"
                      << (e.showUsage ? usage : std::string());
            return 2;
        }

        return std::nullopt;
    }

    // "<program> ready on <address>: config port P, studio N (state port S)<more>[, announcing
    // every MS ms to T:P]": the line scripts wait for.
    std::string readyLine (const char* program, const LampSetup& lamp, int configPort, int studio,
                           const std::string& more = {});

    // "HH:MM:SS.mmm  :4300  REC  from 127.0.0.1:5000", "…  :4212  PING  -> TOLVO_IP:…  from …":
    // time, local port, what came (and what went back), from whom.
    std::string heardLine (const Heard& heard, bool colour);

    // Colour on the console only when it is wanted and can be shown: not asked off, no
    // NO_COLOR in the environment (any non-empty value) and a terminal on the other end.
    bool colourWanted (bool askedOff, const char* noColorVariable, bool outputIsTerminal);

    // "HH:MM:SS.mmm" of local time: the start of every log line, which scripts read.
    std::string timeOfDay();

    // "REC", "PLAY" or "OFF", in the light's colour when asked.
    std::string lightWord (Light light, bool colour);

    // SIGINT and SIGTERM ask runUntilStopped to return; a second one ends the program at once
    // (status 130). Set before the "ready" line, so that a stop sent as soon as the program is
    // ready still ends it cleanly.
    void stopOnSignals();

    // Returns once a stop signal came, or after durationSeconds when that is above 0.
    void runUntilStopped (double durationSeconds);

    // The same, asking stillWell about every 100 ms; returns false as soon as it says no.
    bool runUntilStopped (double durationSeconds, const std::function<bool()>& stillWell);

}   // namespace lampcore::console
