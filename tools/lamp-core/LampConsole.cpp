/*
 * Turns a lamp program's options into checked settings, words its output and keeps it running
 * until a signal, a time limit or a failed health check ends it. Bad numbers and refused addresses
 * leave as a thrown UsageError, so a caller needs one place to catch them. Shutdown hangs on a
 * single flag: the signal handler sets it and the waiting loop polls it, which is why
 * stopOnSignals() has to come before runUntilStopped() for a signal to end the loop in order.
 */
#include "LampConsole.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace lampcore::console
{

    namespace
    {
        // The only state the handler shares with the loop. Nothing clears it, so a later
        // runUntilStopped() returns at once.
        volatile std::sig_atomic_t stopRequested = 0;

        // A second signal means now: whatever is still being shut down is left as it is.
        void requestStop (int)
        {
            // _Exit runs no destructors or atexit handlers, so it cannot wait on a shutdown that
            // hangs. 130 is 128 + 2, the shell's code for SIGINT, and is used for SIGTERM too.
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
        // from_chars skips no spaces, takes no plus sign and ignores the locale. It stops at the
        // first character that does not fit, so "12x" leaves ptr short of end.
        const auto [ptr, ec] = std::from_chars (text.data(), end, value);

        // Both limits are allowed. With 1..65535, "70000" parses but fails on high, while a number
        // too big for long long is caught through ec.
        if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
            badNumber (option, text, std::to_string (low) + ".." + std::to_string (high));

        return value;
    }

    double parseReal (const std::string& option, const std::string& text, double low, double high)
    {
        char* end = nullptr;
        // Unlike from_chars, strtod also takes leading spaces, exponents such as 1e3, and the
        // words inf and nan.
        const double value = std::strtod (text.c_str(), &end);

        // Empty text needs its own test, because end then already points at the terminator. The
        // range is asked as "not inside" so that nan, for which every comparison is false, is
        // refused.
        if (text.empty() || *end != '\0' || ! (value >= low && value <= high))
        {
            char range[64];
            // %g keeps limits short: 0 and 1.0e6 print as 0..1e+06.
            std::snprintf (range, sizeof (range), "%g..%g", low, high);
            badNumber (option, text, range);
        }

        return value;
    }

    std::string lampOptionsUsage (const LampSetup& defaults, const char* studioDefault, const char* allStudiosMore)
    {
        // A default of 0 gets its own wording, or the help would read "0, 0 never".
        const auto announceDefault = defaults.announceIntervalMs == 0 ? std::string ("0, never")
                                                                      : std::to_string (defaults.announceIntervalMs) + ", 0 never";

        return "  --address A           IPv4 address the lamp stands at (default " + defaults.address + ")\n"
                                                                                                        "  --config-port P       configuration port (default "
            + std::to_string (defaults.configPort) + ")\n"
                                                     "  --studio N            studio 1..5, state port 4299+N (default "
            + studioDefault + ")\n"
                              "  --all-studios         listen on all five state ports 4300..4304"
            + allStudiosMore + "\n"
                               "  --announce-ms MS      announce every MS milliseconds to port 4211 (default "
            + announceDefault + ")\n"
                                "  --announce-target A   where announcements go (default "
            + defaults.announceTarget + "; on a studio\n"
                                        "                        network its broadcast address, e.g. 192.168.1.255)\n"
                                        "  --duration S          exit after S seconds (default 0, until Ctrl-C)\n"
                                        "  --no-color            plain output (also when NO_COLOR is set or the output is no terminal)\n";
    }

    // Calls value() only for options that take one, so a flag never consumes the argument after
    // it. False means the option is unknown here and value() was not called, leaving the caller
    // free to try its own options.
    bool readLampOption (const std::string& option, const std::function<std::string()>& value,
                         LampSetup& lamp, ProgramOptions& program)
    {
        if (option == "--address")
            lamp.address = value();
        else if (option == "--config-port")
            lamp.configPort = int (parseInteger (option, value(), 1, 65535));
        else if (option == "--studio")
        {
            // A number outside the range throws here, so studioGiven is set only once a valid
            // studio is stored.
            lamp.studio = int (parseInteger (option, value(), minStudio, maxStudio));
            program.studioGiven = true;
        }
        else if (option == "--all-studios")
            lamp.allStudios = true;
        else if (option == "--announce-ms")
            lamp.announceIntervalMs = int (parseInteger (option, value(), 0, 3600000));
        else if (option == "--announce-target")
            lamp.announceTarget = value();
        else if (option == "--duration")
            program.durationSeconds = parseReal (option, value(), 0.0, 1.0e6);
        else if (option == "--no-color")
            program.noColour = true;
        else
            return false;

        return true;
    }

    void checkAddresses (const std::vector<GivenAddress>& given, bool studioNetwork, const char* optIn)
    {
        // What an address is comes first: 0.0.0.0 is refused the same way everywhere.
        for (const auto& g : given)
            if (const auto refusal = addressRefusal (g.address, g.use))
                throw UsageError { std::string (g.option) + " refused: " + *refusal, false };

        // A separate pass, so a wrong kind of address anywhere in the list is reported before any
        // question of place. The first refusal in a pass ends the check.
        for (const auto& g : given)
            if (const auto refusal = placeRefusal (g.address, studioNetwork))
                throw UsageError { std::string (g.option) + " " + g.address + " refused: " + *refusal
                                       + (optIn != nullptr ? "; " + std::string (optIn) + " puts the lamp on the studio's own network" : ""),
                                   false };
    }

    // The configuration port and studio shown are the arguments, not the values in lamp, so the
    // caller must pass the ones in use.
    std::string readyLine (const char* program, const LampSetup& lamp, int configPort, int studio,
                           const std::string& more)
    {
        auto line = std::string (program) + " ready on " + lamp.address + ": config port " + std::to_string (configPort)
            + ", studio " + std::to_string (studio) + " (state port "
            + (lamp.allStudios ? std::string ("4300..4304") : std::to_string (statePortFor (studio))) + ")" + more;

        if (lamp.announceIntervalMs > 0)
            line += ", announcing every " + std::to_string (lamp.announceIntervalMs) + " ms to " + lamp.announceTarget
                + ":" + std::to_string (lamp.announcePort);

        return line;
    }

    std::string heardLine (const Heard& h, bool colour)
    {
        std::string line = timeOfDay() + "  :" + std::to_string (h.localPort) + "  ";

        // A message with a light never shows its reply, since that part belongs to the other
        // branch.
        if (h.light)
        {
            line += lightWord (*h.light, colour);

            if (h.ignored)
                line += "  (ignored: not studio " + std::to_string (h.studio) + "'s port)";
        }
        else
        {
            line += h.shown;

            if (h.backToSetup)
                line += "  (back to setup mode)";

            // Lost wins over held when both are set, and neither is mentioned without a reply.
            if (! h.reply.empty())
                line += "  -> " + h.reply + (h.replyLost ? "  (lost)" : h.replyHeld ? "  (held, too many replies to this sender)"
                                                                                    : "");
        }

        return line + "  from " + h.from;
    }

    bool colourWanted (bool askedOff, const char* noColorVariable, bool outputIsTerminal)
    {
        // An empty NO_COLOR counts as not set.
        return ! askedOff && (noColorVariable == nullptr || *noColorVariable == '\0') && outputIsTerminal;
    }

    std::string timeOfDay()
    {
        const auto now = std::chrono::system_clock::now();
        const auto seconds = std::chrono::system_clock::to_time_t (now);
        // Taken from the same clock reading as the seconds, so the two parts cannot come from
        // different moments.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (now.time_since_epoch()).count() % 1000;

        std::tm local {};
        // localtime_r fills our own struct, where localtime would share one between threads.
        localtime_r (&seconds, &local);

        char text[32];
        std::snprintf (text, sizeof (text), "%02d:%02d:%02d.%03d",
                       local.tm_hour, local.tm_min, local.tm_sec, static_cast<int> (ms));
        return text;
    }

    std::string lightWord (Light light, bool colour)
    {
        const char* word = light == Light::recording ? "REC"
            : light == Light::playing                ? "PLAY"
                                                     : "OFF";
        if (! colour)
            return word;

        const char* code = light == Light::recording ? "\033[1;31m"
            : light == Light::playing                ? "\033[1;32m"
                                                     : "\033[90m";
        // The reset at the end keeps the colour from running into the rest of the line.
        return std::string (code) + word + "\033[0m";
    }

    void stopOnSignals()
    {
        // One handler serves both, so SIGTERM after Ctrl-C also counts as the second signal.
        std::signal (SIGINT, requestStop);
        std::signal (SIGTERM, requestStop);
    }

    void runUntilStopped (double durationSeconds)
    {
        // This check never fails, so the result would always be true and can be dropped.
        runUntilStopped (durationSeconds, []
                         {
                             return true;
                         });
    }

    bool runUntilStopped (double durationSeconds, const std::function<bool()>& stillWell)
    {
        // The steady clock keeps a change of the system time from shortening or stretching the
        // run.
        const auto started = std::chrono::steady_clock::now();
        const std::chrono::duration<double> duration (durationSeconds);

        // A duration of 0 or less means no limit. The stop flag is tested first, so stillWell() is
        // not called again once a stop is seen.
        for (int round = 0; stopRequested == 0
             && (duration.count() <= 0.0 || std::chrono::steady_clock::now() - started < duration);
             ++round)
        {
            // Runs on rounds 0, 5, 10 and so on: once at the start, then about every 100 ms. It
            // runs on this thread, so a slow check delays noticing a stop.
            if (round % 5 == 0 && ! stillWell())
                return false;

            // Bounds the wait before a signal or the end of the duration is noticed to roughly 20
            // ms.
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        // A signal and an elapsed duration both count as a good end; only stillWell() gives false.
        return true;
    }

}   // namespace lampcore::console
