#pragma once

#include "LampLogic.h"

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

// "HH:MM:SS.mmm" of local time: the start of every log line, which scripts read.
std::string timeOfDay();

// "REC", "PLAY" or "OFF", in the light's colour when asked.
std::string lightWord (Light light, bool colour);

// SIGINT and SIGTERM ask runUntilStopped to return; set before the "ready" line, so that a
// stop sent as soon as the program is ready still ends it cleanly.
void stopOnSignals();

// Returns once a stop signal came, or after durationSeconds when that is above 0.
void runUntilStopped (double durationSeconds);

} // namespace lampsim::console
