#pragma once

#include <cstddef>
#include <string>

/** Checks made before the framework's XML parser sees text from outside the plug-in: a
    project's state block, the settings file, a value about to be saved in that file.
    The parser (JUCE 8.0.6) reads past the end of text that is not well-formed UTF-8,
    loops for ever on a processing instruction inside an element, expands the entities
    of a DOCTYPE without bound, and recurses once per level of nesting. None of that is
    in anything the plug-in writes, so text that has any of it, or nesting deeper than
    maxDepth, counts as unreadable. How many elements there are is no concern of the
    parser's: the work is linear in them. */
namespace SafeXml
{
    /** The length of the well-formed UTF-8 sequence at s[i] (i < numBytes), or 0 when the
        bytes there are not one: a stray continuation byte, a cut-off, overlong or
        surrogate sequence, or anything above U+10FFFF. */
    inline size_t sequenceLength (const unsigned char* s, size_t i, size_t numBytes) noexcept
    {
        const auto lead = s[i];

        if (lead < 0x80)
            return 1;

        // How many bytes follow, and the range the first of them must fall in.
        size_t following = 0;
        unsigned char low = 0x80, high = 0xbf;

        if (lead >= 0xc2 && lead <= 0xdf)
            following = 1;
        else if (lead == 0xe0)
        {
            following = 2;
            low = 0xa0;
        }
        else if (lead >= 0xe1 && lead <= 0xec)
            following = 2;
        else if (lead == 0xed)
        {
            following = 2;
            high = 0x9f;
        }
        else if (lead >= 0xee && lead <= 0xef)
            following = 2;
        else if (lead == 0xf0)
        {
            following = 3;
            low = 0x90;
        }
        else if (lead >= 0xf1 && lead <= 0xf3)
            following = 3;
        else if (lead == 0xf4)
        {
            following = 3;
            high = 0x8f;
        }
        else
            return 0;

        if (numBytes - i <= following || s[i + 1] < low || s[i + 1] > high)
            return 0;

        for (size_t k = 2; k <= following; ++k)
            if ((s[i + k] & 0xc0) != 0x80)
                return 0;

        return following + 1;
    }

    /** True when the bytes up to the first zero byte (or numBytes, if there is none) are
        well-formed UTF-8. */
    inline bool isWellFormedUtf8 (const void* data, size_t numBytes) noexcept
    {
        const auto* s = static_cast<const unsigned char*> (data);
        size_t i = 0;

        while (i < numBytes && s[i] != 0)
        {
            const auto length = sequenceLength (s, i, numBytes);

            if (length == 0)
                return false;

            i += length;
        }

        return true;
    }

    /** The bytes up to the first zero byte (or numBytes) with every byte that does not
        start a well-formed sequence replaced by U+FFFD, so that one damaged character
        (a lone surrogate written as ED A0 80 by earlier versions, say) costs only
        itself. */
    inline std::string withReplacementCharacters (const void* data, size_t numBytes)
    {
        const auto* s = static_cast<const unsigned char*> (data);
        std::string result;
        result.reserve (numBytes);
        size_t i = 0;

        while (i < numBytes && s[i] != 0)
        {
            const auto length = sequenceLength (s, i, numBytes);

            if (length == 0)
            {
                result += "\xef\xbf\xbd";
                ++i;
                continue;
            }

            result.append (reinterpret_cast<const char*> (s + i), length);
            i += length;
        }

        return result;
    }

    /** Elements nested deeper than this and the text is refused: it bounds the parser's
        recursion (and the framework's, when it writes or frees the tree) far above the
        plug-in's own files, whose deepest element is the second level, and leaves room
        for values of other programs that hold XML. */
    constexpr size_t maxDepth = 64;

    /** True when s[i..] starts with the text. */
    inline bool startsWith (const unsigned char* s, size_t i, size_t numBytes, const char* text) noexcept
    {
        for (size_t k = 0; text[k] != 0; ++k)
            if (i + k >= numBytes || s[i + k] != (unsigned char) text[k])
                return false;

        return true;
    }

    /** Where the text closing what starts at s[i] ends (one past it), or numBytes. */
    inline size_t skipPast (const unsigned char* s, size_t i, size_t numBytes, const char* close) noexcept
    {
        for (; i < numBytes && s[i] != 0; ++i)
            if (startsWith (s, i, numBytes, close))
                return i + std::char_traits<char>::length (close);

        return numBytes;
    }

    /** True when the text at s[i] (just after "&#") is a character reference to a Unicode
        scalar value closed by ';'. The parser steps past the end of a hexadecimal one cut
        off by the end of the text, and turns out-of-range ones into broken UTF-8. */
    inline bool isCharacterReference (const unsigned char* s, size_t i, size_t numBytes) noexcept
    {
        const bool hex = i < numBytes && (s[i] == 'x' || s[i] == 'X');
        i += hex ? 1 : 0;

        unsigned long value = 0;
        size_t digits = 0;

        for (; i < numBytes && digits <= 7; ++i, ++digits)
        {
            const auto c = s[i];
            int digit = -1;

            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;

            if (digit < 0)
                break;

            value = value * (hex ? 16u : 10u) + (unsigned long) digit;
        }

        return digits > 0 && i < numBytes && s[i] == ';'
            && value >= 1 && value <= 0x10ffff && ! (value >= 0xd800 && value <= 0xdfff);
    }

    /** True when the text at s[i] (just after '&') names one of XML's own five entities.
        The parser takes the text up to the next ';' as the name of any other, and parses
        that name as markup when it starts with '<', past the end of what it cut out. */
    inline bool isPredefinedEntity (const unsigned char* s, size_t i, size_t numBytes) noexcept
    {
        for (const char* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        {
            size_t k = 0;

            for (; name[k] != 0 && i + k < numBytes; ++k)
            {
                const auto c = s[i + k];

                if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != name[k])
                    break;
            }

            if (name[k] == 0)
                return true;
        }

        return false;
    }

    inline bool isSpace (unsigned char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }

    // The ASCII characters the parser takes in names (it takes some others as well).
    inline bool isNameChar (unsigned char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_' || c == '-' || c == ':' || c == '.';
    }

    /** Reads the opening tag at s[i] ('<') as the parser does: a name, then attributes of
        the form name = "value" or 'value', then "/>" or ">". end is where the reading
        stopped; closedAtOnce is true only for a tag closed by "/>" that way. False when
        an attribute value holds an '&' the parser cannot take. */
    inline bool readTag (const unsigned char* s, size_t i, size_t numBytes, size_t& end, bool& closedAtOnce) noexcept
    {
        const auto at = [&] (size_t k) -> unsigned char
        {
            return k < numBytes ? s[k] : 0;
        };
        const auto skipSpace = [&] (size_t k)
        {
            while (isSpace (at (k)))
                ++k;
            return k;
        };
        const auto skipName = [&] (size_t k)
        {
            while (isNameChar (at (k)))
                ++k;
            return k;
        };

        closedAtOnce = false;
        auto k = skipSpace (i + 1);

        if (! isNameChar (at (k)))
        {
            end = k;
            return true;
        }

        k = skipName (k);

        for (;;)
        {
            k = skipSpace (k);

            if (at (k) == '/' && at (k + 1) == '>')
            {
                closedAtOnce = true;
                end = k + 2;
                return true;
            }

            if (at (k) == '>')
            {
                end = k + 1;
                return true;
            }

            if (! isNameChar (at (k)))
                break;

            k = skipSpace (skipName (k));

            if (at (k) != '=')
                break;

            k = skipSpace (k + 1);
            const auto quote = at (k);

            if (quote != '"' && quote != '\'')
                break;

            for (++k; at (k) != quote; ++k)
            {
                if (at (k) == 0)
                {
                    end = k;
                    return true;
                }

                if (at (k) == '&')
                {
                    const bool isReference = at (k + 1) == '#';

                    if (isReference ? ! isCharacterReference (s, k + 2, numBytes) : ! isPredefinedEntity (s, k + 1, numBytes))
                        return false;
                }
            }

            ++k;
        }

        end = k;
        return true;
    }

    /** True when the text up to its first zero byte (or numBytes) can go to the parser:
        well-formed UTF-8, no DOCTYPE, no processing instruction other than a declaration
        at the very start (after a byte-order mark, if any), every '&' outside comments
        and CDATA a well-formed character reference or one of the five predefined
        entities, and elements nested at most maxDepth deep. Depth is counted from the
        tags themselves (quoted attribute values skipped), never lower than the parser
        sees it. depthLimit is lower for text that will sit deeper inside a document. */
    inline bool canParse (const void* data, size_t numBytes, size_t depthLimit = maxDepth) noexcept
    {
        if (! isWellFormedUtf8 (data, numBytes))
            return false;

        const auto* s = static_cast<const unsigned char*> (data);
        size_t start = 0;

        if (numBytes >= 3 && s[0] == 0xef && s[1] == 0xbb && s[2] == 0xbf)
            start = 3;

        size_t depth = 0;
        size_t i = start;

        while (i < numBytes && s[i] != 0)
        {
            if (s[i] == '&')
            {
                const bool isReference = i + 1 < numBytes && s[i + 1] == '#';

                if (isReference ? ! isCharacterReference (s, i + 2, numBytes) : ! isPredefinedEntity (s, i + 1, numBytes))
                    return false;
            }

            if (s[i] != '<')
            {
                ++i;
                continue;
            }

            const auto next = i + 1 < numBytes ? s[i + 1] : 0;

            if (next == '?' && i != start)
                return false;

            // The one instruction allowed, at the start, ends where the parser ends it: at the
            // first "?>", whatever stands inside (a "<!--" there opens no comment).
            if (next == '?')
            {
                i = skipPast (s, i + 2, numBytes, "?>");
                continue;
            }

            if (next == '!' && i + 2 < numBytes && (s[i + 2] == 'D' || s[i + 2] == 'd'))
                return false;

            if (startsWith (s, i, numBytes, "<!--"))
            {
                i = skipPast (s, i + 4, numBytes, "-->");
                continue;
            }

            if (startsWith (s, i, numBytes, "<![CDATA["))
            {
                i = skipPast (s, i + 9, numBytes, "]]>");
                continue;
            }

            if (next == '?' || next == '!')
            {
                ++i;
                continue;
            }

            if (next == '/')
            {
                depth = depth > 0 ? depth - 1 : 0;
                i += 2;
                continue;
            }

            // An opening tag. It stays open (and counts) unless it reads, the way the parser
            // reads it, as a name and quoted attributes closed by "/>". Anything the parser
            // might read otherwise counts as open: counting too deep only refuses more.
            size_t k = 0;
            bool closedAtOnce = false;

            if (! readTag (s, i, numBytes, k, closedAtOnce))
                return false;

            if (! closedAtOnce && ++depth > depthLimit)
                return false;

            i = k;
        }

        return true;
    }
}
