/*
 * Turns option text into checked numbers, formats the time and light words for log lines, and
 * keeps a program waiting until a signal or its time limit ends it. Parsing failures leave as
 * UsageError. The signal handler and the waiting loop share one flag, which is set once and not
 * cleared, so a later wait returns at once.
 */
#include "LampConsole.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace lampsim::console
{

namespace
{
    volatile std::sig_atomic_t stopRequested = 0;

    // A second signal means now: whatever is still being shut down is left as it is.
    void requestStop (int)
    {
        // Both signals share the flag, so SIGINT followed by SIGTERM also ends here. _Exit runs no
        // destructors or exit handlers.
        if (stopRequested != 0)
            std::_Exit (130);

        stopRequested = 1;
    }

    [[noreturn]] void badNumber (const std::string& option, const std::string& text, const std::string& range)
    {
        throw UsageError { option + " wants a number " + range + ", got \"" + text + "\"" };
    }
}

long long parseInteger (const std::string& option, const std::string& text, long long low, long long high)
{
    long long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars (text.data(), end, value);

    // from_chars stops at the first character it can't use, so "12x" leaves ptr short of end and
    // is refused. Overflow shows up in ec.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        badNumber (option, text, std::to_string (low) + ".." + std::to_string (high));

    return value;
}

double parseReal (const std::string& option, const std::string& text, double low, double high)
{
    char* end = nullptr;
    const double value = std::strtod (text.c_str(), &end);

    // The range test is negated so that "nan", which strtod accepts, fails it too: comparisons
    // with NaN are false.
    if (text.empty() || *end != '\0' || ! (value >= low && value <= high))
    {
        char range[64];
        std::snprintf (range, sizeof (range), "%g..%g", low, high);
        badNumber (option, text, range);
    }

    return value;
}

std::string timeOfDay()
{
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t (now);
    // Taken from the same clock reading as the seconds, so both parts describe one moment.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (now.time_since_epoch()).count() % 1000;

    std::tm local {};
    localtime_r (&seconds, &local);

    char text[32];
    std::snprintf (text, sizeof (text), "%02d:%02d:%02d.%03d",
                   local.tm_hour, local.tm_min, local.tm_sec, static_cast<int> (ms));
    return text;
}

std::string lightWord (Light light, bool colour)
{
    const char* word = light == Light::recording ? "REC"
                     : light == Light::playing   ? "PLAY"
                                                 : "OFF";
    if (! colour)
        return word;

    const char* code = light == Light::recording ? "\033[1;31m"
                     : light == Light::playing   ? "\033[1;32m"
                                                 : "\033[90m";
    // The reset at the end keeps the colour from running into the rest of the line.
    return std::string (code) + word + "\033[0m";
}

void stopOnSignals()
{
    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);
}

void runUntilStopped (double durationSeconds)
{
    const auto started = std::chrono::steady_clock::now();
    const std::chrono::duration<double> duration (durationSeconds);

    // Polling every 20 ms lets the handler do no more than set a flag. A duration of 0 or less
    // waits for a signal alone.
    while (stopRequested == 0
           && (duration.count() <= 0.0 || std::chrono::steady_clock::now() - started < duration))
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
}

} // namespace lampsim::console
