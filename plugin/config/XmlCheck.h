#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/** Checks made before the framework's XML parser sees text from outside the plug-in: a
    project's state block, the settings file, a value about to be saved in that file.
    The framework's parser reads past the end of text that is not well-formed UTF-8,
    loops for ever on a processing instruction inside an element, expands the entities
    of a DOCTYPE without bound and recurses once per level of nesting. The text is read
    first by libexpat, as UTF-8 whatever it declares; nothing the plug-in writes needs a
    DOCTYPE, an instruction or deep nesting, so text holding any of them is refused. */
namespace XmlCheck
{
    /** Elements nested deeper than this and the text is refused: it bounds the parser's
        recursion (and the framework's, when it writes or frees the tree) far above the
        plug-in's own files, whose deepest element is the second level, and leaves room
        for values of other programs that hold XML. */
    constexpr size_t maxDepth = 64;

    enum class Verdict
    {
        readable,    // well-formed, and none of the above: the framework's parser may have it
        illFormed,   // not XML at all (libexpat stops at an error of form)
        refused      // a DOCTYPE, an instruction, nesting past the limit, ill-formed UTF-8,
                     // or a character reference the framework's parser reads otherwise
    };

    /** What the text up to its first zero byte (or numBytes) is. depthLimit is lower for
        text that will sit deeper inside a document. */
    Verdict check (const void* data, size_t numBytes, size_t depthLimit = maxDepth);

    /** True when check() finds the text readable. */
    bool canParse (const void* data, size_t numBytes, size_t depthLimit = maxDepth);

    /** True when the bytes up to the first zero byte (or numBytes, if there is none) are
        well-formed UTF-8. */
    bool isWellFormedUtf8 (const void* data, size_t numBytes);

    /** The bytes up to the first zero byte (or numBytes) with every byte that does not
        start a well-formed sequence replaced by U+FFFD, so that one damaged character
        (a lone surrogate written as ED A0 80 by earlier versions, say) costs only
        itself. */
    std::string withReplacementCharacters (const void* data, size_t numBytes);

    /** A character reference ("&#65;", "&#x41;") as the framework's parser reads one. */
    struct CharacterReference
    {
        unsigned long value = 0;   // of its first 8 digits
        size_t digits = 0;
        size_t end = 0;   // where its ';' stands
    };

    /** The reference whose "&#" starts at `at`, if it is whole: digits, then ';'. One cut
        short (no digit, or no ';' after them) is none: the parser reads past the end of
        a text that ends in one. */
    std::optional<CharacterReference> characterReferenceAt (std::string_view text, size_t at);
}
