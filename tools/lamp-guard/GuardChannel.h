#pragma once

#include "GuardLogic.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

/** The text the voice and its guard speak on their channel (a stream socket pair), one line
    per message, as pure functions: the plug-in writes with the encoders, the guard reads
    with LineReader and parseHostLine; the guard's two answers are read back by the
    plug-in with the same reader.

      voice -> guard   "LAMPS <n> <address> <port> <text> ..."   the lamps owed an OFF now
                       "BEAT"                                    the voice's clock ran
                       "BYE"                                     the clean end
      guard -> voice   "HELLO tolvo-lamp-guard 1"                it runs
                       "RESUMED"                                 its OFFs for a stopped host are over

    The guard takes only what it may send: a lamp's state port (4300 to 4304) at a plain
    unicast IPv4 address, and the lamp's OFF text; a line with anything else is dropped
    whole. */
namespace GuardChannel
{
    inline constexpr std::size_t maxLineBytes = 4096;
    inline constexpr int firstLampPort = 4300;
    inline constexpr int lastLampPort = 4304;
    inline constexpr const char* offText = "REC:0";

    std::string lampsLine (const std::vector<Guard::Lamp>& lamps);
    inline std::string beatLine() { return "BEAT\n"; }
    inline std::string byeLine() { return "BYE\n"; }
    inline std::string helloLine() { return "HELLO tolvo-lamp-guard 1\n"; }
    inline std::string resumedLine() { return "RESUMED\n"; }

    /** A lamp the guard may speak to: a state port at a unicast IPv4 address, and OFF. */
    bool isSendable (const Guard::Lamp& lamp);

    /** A line from the voice as the guard's input; nothing for a line it does not take. */
    std::optional<Guard::Input> parseHostLine (const std::string& line);

    /** Splits a byte stream into lines (without their '\n'). A line longer than
        maxLineBytes is dropped whole, up to its end; zero bytes make a line unreadable. */
    class LineReader
    {
    public:
        std::vector<std::string> push (const char* data, std::size_t size);

    private:
        std::string partial;
        bool overlong = false;
    };
}
