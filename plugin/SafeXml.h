#pragma once

#include <cstddef>

/** Checks made before the framework's XML parser sees text from outside the plug-in: a
    project's state block, the settings file, a value about to be saved in that file.
    The parser (JUCE 8.0.6) reads past the end of text that is not well-formed UTF-8,
    loops for ever on a processing instruction inside an element, expands the entities
    of a DOCTYPE without bound, and recurses once per level of nesting. None of that is
    in anything the plug-in writes, so text that has any of it counts as unreadable. */
namespace SafeXml
{
    /** True when the bytes up to the first zero byte (or numBytes, if there is none) are
        well-formed UTF-8: no stray continuation bytes, no cut-off, overlong or surrogate
        sequences, nothing above U+10FFFF. */
    inline bool isWellFormedUtf8 (const void* data, size_t numBytes) noexcept
    {
        const auto* s = static_cast<const unsigned char*> (data);
        size_t i = 0;

        while (i < numBytes && s[i] != 0)
        {
            const auto lead = s[i];

            if (lead < 0x80)
            {
                ++i;
                continue;
            }

            // How many bytes follow, and the range the first of them must fall in.
            size_t following = 0;
            unsigned char low = 0x80, high = 0xbf;

            if (lead >= 0xc2 && lead <= 0xdf)        following = 1;
            else if (lead == 0xe0)                   { following = 2; low = 0xa0; }
            else if (lead >= 0xe1 && lead <= 0xec)   following = 2;
            else if (lead == 0xed)                   { following = 2; high = 0x9f; }
            else if (lead >= 0xee && lead <= 0xef)   following = 2;
            else if (lead == 0xf0)                   { following = 3; low = 0x90; }
            else if (lead >= 0xf1 && lead <= 0xf3)   following = 3;
            else if (lead == 0xf4)                   { following = 3; high = 0x8f; }
            else                                     return false;

            if (numBytes - i <= following || s[i + 1] < low || s[i + 1] > high)
                return false;

            for (size_t k = 2; k <= following; ++k)
                if ((s[i + k] & 0xc0) != 0x80)
                    return false;

            i += following + 1;
        }

        return true;
    }

    /** More '<' than this and the text is refused: it bounds the parser's recursion far
        above the plug-in's own files (the state has two, the settings file one a value). */
    constexpr size_t maxMarkup = 256;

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

            if (c >= '0' && c <= '9')                 digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')     digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')     digit = c - 'A' + 10;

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

    /** True when the text up to its first zero byte (or numBytes) can go to the parser:
        well-formed UTF-8, no DOCTYPE, no processing instruction other than a declaration
        at the very start (after a byte-order mark, if any), every '&' a well-formed
        character reference or one of the five predefined entities, and at most maxMarkup '<'. */
    inline bool canParse (const void* data, size_t numBytes) noexcept
    {
        if (! isWellFormedUtf8 (data, numBytes))
            return false;

        const auto* s = static_cast<const unsigned char*> (data);
        size_t start = 0;

        if (numBytes >= 3 && s[0] == 0xef && s[1] == 0xbb && s[2] == 0xbf)
            start = 3;

        size_t markup = 0;

        for (size_t i = start; i < numBytes && s[i] != 0; ++i)
        {
            if (s[i] == '&')
            {
                const bool isReference = i + 1 < numBytes && s[i + 1] == '#';

                if (isReference ? ! isCharacterReference (s, i + 2, numBytes) : ! isPredefinedEntity (s, i + 1, numBytes))
                    return false;
            }

            if (s[i] != '<')
                continue;

            if (++markup > maxMarkup)
                return false;

            const auto next = i + 1 < numBytes ? s[i + 1] : 0;

            if (next == '?' && i != start)
                return false;

            if (next == '!' && i + 2 < numBytes && (s[i + 2] == 'D' || s[i + 2] == 'd'))
                return false;
        }

        return true;
    }
}
