// lamp-sim: a stand-in for the recording lamp that prints what the plug-in sends it.

#include "LampConsole.h"
#include "LampSim.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

namespace
{
    using namespace lampcore::console;

    const std::string usage =
        "usage: lamp-sim [options]\n"
        + lampOptionsUsage (lampsim::Options {}, "1", "; other studios' ports only record what comes")
        + "  --fail-join           answer CFG with CFG:ERR\n"
          "  --loss RATE           drop this share 0..1 of datagrams, in and out\n"
          "  --seed N              seed for the loss (default 1)\n"
          "  --help                this text\n"
          "Addresses outside 127.0.0.0/8 are refused unless it runs inside bash scripts/isolated;\n"
          "0.0.0.0, multicast and reserved addresses are refused everywhere.\n";

    struct CommandLine
    {
        lampsim::Options options;
        ProgramOptions program;
    };

    CommandLine parseCommandLine (int argc, char** argv)
    {
        CommandLine result;
        auto& o = result.options;

        readOptions (argc, argv, o, result.program, [&o] (const std::string& option, const std::function<std::string()>& value)
                     {
                         if (option == "--fail-join")
                             o.failJoin = true;
                         else if (option == "--loss")
                             o.lossRate = parseReal (option, value(), 0.0, 1.0);
                         else if (option == "--seed")
                             o.seed = unsigned (parseInteger (option, value(), 0, 4294967295LL));
                         else
                             return false;

                         return true;
                     });

        checkAddresses ({ { "--address", o.address, lampcore::AddressUse::standAt },
                          { "--announce-target", o.announceTarget, lampcore::AddressUse::announceTo } },
                        false, nullptr);
        return result;
    }

    lampcore::Heard heardOf (const lampsim::Received& r, int studio, int configPort)
    {
        lampcore::Heard h;
        h.localPort = r.localPort;
        h.from = r.from;
        h.shown = lampcore::describe (r.text);
        h.light = lampcore::lightFor (r.text);
        h.ignored = r.localPort != lampcore::statePortFor (studio);
        h.studio = studio;
        h.backToSetup = r.text == "RESET" && r.localPort == configPort;
        h.reply = r.reply;
        h.replyHeld = r.replyHeld;
        h.replyLost = r.replyLost;
        h.note = r.note;
        return h;
    }
}

int main (int argc, char** argv)
{
    CommandLine commandLine;

    if (const auto exitStatus = readCommandLine (argc, argv, "lamp-sim", usage, parseCommandLine, commandLine))
        return *exitStatus;

    lampsim::Simulator simulator (commandLine.options);

    if (! simulator.open())
    {
        std::cerr << "lamp-sim: " << simulator.lastError() << "\n";
        return 1;
    }

    const bool colour = colourWanted (commandLine.program.noColour, std::getenv ("NO_COLOR"), isatty (STDOUT_FILENO) == 1);

    simulator.onReceive = [&simulator, colour] (const lampsim::Received& r)
    {
        const auto heard = heardOf (r, simulator.studio(), simulator.configPort());
        std::cout << heardLine (heard, colour) << std::endl;

        if (! heard.note.empty())
            std::cerr << "lamp-sim: " << heard.note << std::endl;
    };

    stopOnSignals();

    std::cout << readyLine ("lamp-sim", commandLine.options, simulator.configPort(), simulator.studio()) << std::endl;

    simulator.startThread();

    runUntilStopped (commandLine.program.durationSeconds);

    simulator.stopThread();

    const auto c = simulator.counters();
    std::cout << "lamp-sim stopped: " << c.received << " received, " << c.lostIn << " lost in, "
              << c.lostOut << " lost out, " << c.sent << " sent" << std::endl;
    return 0;
}
