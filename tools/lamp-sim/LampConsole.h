#pragma once

#include "LampLogic.h"

#include <iostream>
#include <optional>
#include <string>

// What the two lamp programs (lamp-sim and tolvo-lamp) share as console programs: their
// option parsing, the log line's time and light words, and running until stopped.
namespace lampsim::console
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

// Reads the command line into `into` with parse, which throws UsageError. Returns the exit
// status when the program should end here: 0 after printing the usage for --help, 2 after
// printing a usage error.
template <typename CommandLine, typename Parse>
std::optional<int> readCommandLine (int argc, char** argv, const char* program, const char* usage,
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
        std::cerr << program << ": " << e.message << "\n" << (e.showUsage ? usage : "");
        return 2;
    }

    return std::nullopt;
}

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

} // namespace lampsim::console
