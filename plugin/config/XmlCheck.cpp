#include "config/XmlCheck.h"

#include <expat.h>
#include <utf8.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>

namespace
{
    size_t lengthUpToZero (const void* data, size_t numBytes) noexcept
    {
        const auto* zero = std::memchr (data, 0, numBytes);
        return zero == nullptr ? numBytes : (size_t) (static_cast<const char*> (zero) - static_cast<const char*> (data));
    }

    // Characters XML 1.0 forbids even as references, which the framework writes as
    // references all the same (a control character pasted into a network name) and reads
    // back: libexpat would refuse every file holding one.
    bool isWrittenThoughForbidden (unsigned long c) noexcept
    {
        return (c >= 1 && c <= 0x1f && c != 0x9 && c != 0xa && c != 0xd) || c == 0xfffe || c == 0xffff;
    }

    bool isNoCharacter (unsigned long c) noexcept
    {
        return c == 0 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff);
    }

    int digitValue (char c, bool hex) noexcept
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (hex && c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // A name the framework's parser takes and writes back, though XML lets no name start so.
    bool startsNoXmlName (char c) noexcept
    {
        return (c >= '0' && c <= '9') || c == '-' || c == '.';
    }

    // The text libexpat is given, differing only where the framework writes what XML
    // forbids and reads it back: each well-formed reference to a forbidden character
    // becomes one to U+FFFD, and a tag's name that starts with a digit, '-' or '.' gets
    // a '_' in front. Neither changes anything else about the text's form. Nothing when a
    // well-formed reference names no character, or has more than 8 digits (the framework's
    // parser stops reading one there and takes what follows as text). Hand-written because
    // no XML library accepts what XML forbids; it only looks at "&#" and "<".
    std::optional<std::string> forCheck (const char* s, size_t numBytes)
    {
        std::string text;
        text.reserve (numBytes);

        for (size_t i = 0; i < numBytes; ++i)
        {
            text += s[i];

            if (s[i] == '<')
            {
                const auto name = i + 1 < numBytes && s[i + 1] == '/' ? i + 2 : i + 1;

                if (name < numBytes && startsNoXmlName (s[name]))
                {
                    text.append (s + i + 1, name - i - 1);
                    text += '_';
                    i = name - 1;
                }

                continue;
            }

            if (s[i] != '&' || i + 1 >= numBytes || s[i + 1] != '#')
                continue;

            const auto reference = XmlCheck::characterReferenceAt ({ s, numBytes }, i);

            if (! reference)
                continue;   // no reference: libexpat judges it as text

            if (reference->digits > 8 || isNoCharacter (reference->value))
                return std::nullopt;

            if (! isWrittenThoughForbidden (reference->value))
                continue;

            text += "#65533;";
            i = reference->end;
        }

        return text;
    }

    struct Walk
    {
        XML_Parser parser = nullptr;
        size_t depth = 0, depthLimit = 0;
        bool refused = false;
    };

    void refuse (void* userData)
    {
        auto& walk = *static_cast<Walk*> (userData);
        walk.refused = true;
        XML_StopParser (walk.parser, XML_FALSE);
    }

    void XMLCALL elementStarts (void* userData, const XML_Char*, const XML_Char**)
    {
        auto& walk = *static_cast<Walk*> (userData);

        if (++walk.depth > walk.depthLimit)
            refuse (userData);
    }

    void XMLCALL elementEnds (void* userData, const XML_Char*)
    {
        --static_cast<Walk*> (userData)->depth;
    }

    void XMLCALL instruction (void* userData, const XML_Char*, const XML_Char*)
    {
        refuse (userData);
    }

    void XMLCALL documentType (void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        refuse (userData);
    }

    struct ParserDeleter
    {
        void operator() (XML_ParserStruct* parser) const noexcept { XML_ParserFree (parser); }
    };
}

XmlCheck::Verdict XmlCheck::check (const void* data, size_t numBytes, size_t depthLimit)
{
    const auto* s = static_cast<const char*> (data);
    numBytes = lengthUpToZero (data, numBytes);

    if (! utf8::is_valid (s, s + numBytes))
        return Verdict::refused;

    const auto text = forCheck (s, numBytes);

    if (! text.has_value() || text->size() > (size_t) INT_MAX)
        return Verdict::refused;

    // Named, the encoding overrides whatever the document declares: the framework reads
    // every text as UTF-8.
    const std::unique_ptr<XML_ParserStruct, ParserDeleter> parser (XML_ParserCreate ("UTF-8"));

    if (parser == nullptr)
        return Verdict::refused;

    Walk walk;
    walk.parser = parser.get();
    walk.depthLimit = depthLimit;
    XML_SetUserData (parser.get(), &walk);
    XML_SetElementHandler (parser.get(), elementStarts, elementEnds);
    XML_SetProcessingInstructionHandler (parser.get(), instruction);
    XML_SetStartDoctypeDeclHandler (parser.get(), documentType);

    const auto status = XML_Parse (parser.get(), text->data(), (int) text->size(), XML_TRUE);

    if (walk.refused)
        return Verdict::refused;

    return status == XML_STATUS_OK ? Verdict::readable : Verdict::illFormed;
}

bool XmlCheck::canParse (const void* data, size_t numBytes, size_t depthLimit)
{
    return check (data, numBytes, depthLimit) == Verdict::readable;
}

bool XmlCheck::isWellFormedUtf8 (const void* data, size_t numBytes)
{
    const auto* s = static_cast<const char*> (data);
    return utf8::is_valid (s, s + lengthUpToZero (data, numBytes));
}

std::string XmlCheck::withReplacementCharacters (const void* data, size_t numBytes)
{
    const auto* s = static_cast<const char*> (data);
    const auto* end = s + lengthUpToZero (data, numBytes);
    std::string result;
    result.reserve ((size_t) (end - s));

    for (;;)
    {
        const auto* bad = utf8::find_invalid (s, end);
        result.append (s, bad);

        if (bad == end)
            return result;

        // One replacement per byte that starts no sequence, so a damaged byte never takes
        // the well-formed character after it along.
        result += "\xef\xbf\xbd";
        s = bad + 1;
    }
}

std::optional<XmlCheck::CharacterReference> XmlCheck::characterReferenceAt (std::string_view text, size_t at)
{
    auto k = at + 2;
    const bool hex = k < text.size() && text[k] == 'x';
    k += hex ? 1 : 0;

    CharacterReference reference;

    for (; k < text.size() && digitValue (text[k], hex) >= 0; ++k, ++reference.digits)
        if (reference.digits < 8)
            reference.value = reference.value * (hex ? 16u : 10u) + (unsigned long) digitValue (text[k], hex);

    if (reference.digits == 0 || k >= text.size() || text[k] != ';')
        return std::nullopt;

    reference.end = k;
    return reference;
}
