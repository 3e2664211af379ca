// lamp-sim: a stand-in for the recording lamp that prints what the plug-in sends it.

#include "IsolationGuard.h"
#include "LampConsole.h"
#include "LampSim.h"

#include <iostream>
#include <string>

namespace
{
    using lampsim::console::UsageError;
    using lampsim::console::parseInteger;
    using lampsim::console::parseReal;
    using lampsim::console::lightWord;
    using lampsim::console::timeOfDay;

    const char* usage =
        "usage: lamp-sim [options]\n"
        "  --address A           IPv4 address to bind (default 127.0.0.1)\n"
        "  --config-port P       configuration port (default 4212)\n"
        "  --studio N            studio 1..5, state port 4299+N (default 1)\n"
        "  --all-studios         also listen on every state port 4300..4304\n"
        "  --announce-ms MS      announce every MS milliseconds to port 4211 (default 0, never)\n"
        "  --announce-target A   where announcements go (default 127.0.0.1)\n"
        "  --fail-join           answer CFG with CFG:ERR\n"
        "  --loss RATE           drop this share 0..1 of datagrams, in and out\n"
        "  --seed N              seed for the loss (default 1)\n"
        "  --duration S          exit after S seconds (default 0, until Ctrl-C)\n"
        "  --no-color            plain output\n"
        "  --help                this text\n"
        "Addresses outside 127.0.0.0/8 are refused unless it runs inside bash scripts/isolated.\n";

    struct CommandLine
    {
        lampsim::Options options;
        double durationSeconds = 0.0;
        bool colour = true;
    };

    std::string requireAllowed (const std::string& option, const std::string& address)
    {
        if (! lampsim::addressAllowed (address))
            throw UsageError { option + " " + address + " refused: only 127.0.0.0/8 is allowed outside "
                               "bash scripts/isolated (" + isolation::check().value_or ("its namespace changed") + ")", false };

        return address;
    }

    CommandLine parseCommandLine (int argc, char** argv)
    {
        CommandLine result;
        auto& o = result.options;

        for (int i = 1; i < argc; ++i)
        {
            const std::string option = argv[i];

            auto value = [&]() -> std::string
            {
                if (i + 1 >= argc)
                    throw UsageError { option + " needs a value" };

                return argv[++i];
            };

            if      (option == "--address")          o.address = requireAllowed (option, value());
            else if (option == "--config-port")      o.configPort = int (parseInteger (option, value(), 1, 65535));
            else if (option == "--studio")           o.studio = int (parseInteger (option, value(), lampsim::minStudio, lampsim::maxStudio));
            else if (option == "--all-studios")      o.listenAllStudios = true;
            else if (option == "--announce-ms")      o.announceIntervalMs = int (parseInteger (option, value(), 0, 3600000));
            else if (option == "--announce-target")  o.announceTarget = requireAllowed (option, value());
            else if (option == "--fail-join")        o.failJoin = true;
            else if (option == "--loss")             o.lossRate = parseReal (option, value(), 0.0, 1.0);
            else if (option == "--seed")             o.seed = unsigned (parseInteger (option, value(), 0, 4294967295LL));
            else if (option == "--duration")         result.durationSeconds = parseReal (option, value(), 0.0, 1.0e6);
            else if (option == "--no-color")         result.colour = false;
            else throw UsageError { "unknown option " + option };
        }

        return result;
    }

    std::string lineFor (const lampsim::Received& r, int statePort, bool colour)
    {
        std::string line = timeOfDay() + "  :" + std::to_string (r.localPort) + "  ";

        if (const auto light = lampsim::lightFor (r.text))
        {
            line += lightWord (*light, colour);

            if (r.localPort != statePort)
                line += "  (ignored: not studio " + std::to_string (statePort - 4299) + "'s port)";
        }
        else
        {
            line += lampsim::describe (r.text);

            if (r.text == "RESET")
                line += "  (back to setup mode)";

            if (! r.reply.empty())
                line += "  -> " + r.reply + (r.replyLost ? "  (lost)" : r.replyHeld ? "  (held, too many replies to this sender)" : "");
        }

        return line + "  from " + r.from;
    }
}

int main (int argc, char** argv)
{
    CommandLine commandLine;

    if (const auto exitStatus = lampsim::console::readCommandLine (argc, argv, "lamp-sim", usage, parseCommandLine, commandLine))
        return *exitStatus;

    lampsim::Simulator simulator (commandLine.options);

    if (! simulator.open())
    {
        std::cerr << "lamp-sim: " << simulator.lastError() << "\n";
        return 1;
    }

    const bool colour = commandLine.colour;

    simulator.onReceive = [&simulator, colour] (const lampsim::Received& r)
    {
        std::cout << lineFor (r, simulator.statePort(), colour) << std::endl;
    };

    lampsim::console::stopOnSignals();

    const auto& o = commandLine.options;
    std::cout << "lamp-sim ready on " << o.address << ": config port " << simulator.configPort()
              << ", studio " << simulator.studio() << " (state port "
              << (o.listenAllStudios ? "4300..4304" : std::to_string (simulator.statePort())) << ")";

    if (o.announceIntervalMs > 0)
        std::cout << ", announcing every " << o.announceIntervalMs << " ms to " << o.announceTarget << ":" << o.announcePort;

    std::cout << std::endl;

    simulator.startThread();

    lampsim::console::runUntilStopped (commandLine.durationSeconds);

    simulator.stopThread();

    const auto c = simulator.counters();
    std::cout << "lamp-sim stopped: " << c.received << " received, " << c.lostIn << " lost in, "
              << c.lostOut << " lost out, " << c.sent << " sent" << std::endl;
    return 0;
}
