#include "config/SettingsText.h"
#include "config/XmlCheck.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{
    // The framework writes a value that parses as XML as an element, and turns such an
    // element back into text on one line when it reads the file. Its one-line writer
    // still writes a line ending (a null pointer) for an element that follows text once
    // that element has elements inside, or attributes long enough to wrap.
    bool writesOnOneLine (const juce::XmlElement& element)
    {
        bool afterText = false;

        for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        {
            if (child->isTextElement())
            {
                afterText = true;
                continue;
            }

            if (afterText && child->getNumAttributes() > 1)
                return false;

            if (afterText)
                for (auto* inner = child->getFirstChildElement(); inner != nullptr; inner = inner->getNextElement())
                    if (! inner->isTextElement())
                        return false;

            if (! writesOnOneLine (*child))
                return false;

            afterText = false;
        }

        return true;
    }

    bool looksLikeXml (const juce::String& value)
    {
        // Anything else the parser gives up on at its first character.
        return value.trimStart().startsWithChar ('<');
    }

    juce::XmlElement::TextFormat oneLine()
    {
        return juce::XmlElement::TextFormat().singleLine().withoutHeader();
    }

    // Whether every character reference ("&#") in the text is whole. A named one ("R&B")
    // the parser reads no further than its ';'.
    bool characterReferencesAreWhole (std::string_view text)
    {
        for (auto at = text.find ("&#"); at != text.npos; at = text.find ("&#", at + 2))
            if (! XmlCheck::characterReferenceAt (text, at))
                return false;

        return true;
    }

    // A value that is no XML still goes through the framework's parser when it is saved.
    // Its faults need an instruction or a DOCTYPE ("<?", "<!"), a cut character reference,
    // nesting (one '<' a level) or broken UTF-8: without them it gives up on the text unharmed.
    bool parserGivesUpUnharmed (const char* utf8, size_t numBytes, size_t depthLimit)
    {
        const std::string_view text (utf8, numBytes);
        const auto levels = (size_t) std::count (text.begin(), text.end(), '<');
        return text.find ("<?") == text.npos && text.find ("<!") == text.npos && characterReferencesAreWhole (text)
            && levels <= depthLimit;
    }

    // Whether the framework can save this value, and read back what it saved, without
    // hanging or crashing; element is what the save turns it into, if anything.
    bool savesSafely (const juce::String& value, std::unique_ptr<juce::XmlElement>& element)
    {
        const auto* utf8 = value.toRawUTF8();
        const auto numBytes = value.getNumBytesAsUTF8();

        if (! XmlCheck::isWellFormedUtf8 (utf8, numBytes))
            return false;

        if (! looksLikeXml (value))
            return true;

        // The value sits two levels down in the file (PROPERTIES, VALUE): it is checked
        // against the depth the file will have, or every later start would set it aside.
        const auto depthLimit = XmlCheck::maxDepth - 2;

        const auto verdict = XmlCheck::check (utf8, numBytes, depthLimit);

        if (verdict == XmlCheck::Verdict::refused
            || (verdict == XmlCheck::Verdict::illFormed && ! parserGivesUpUnharmed (utf8, numBytes, depthLimit)))
            return false;

        element = juce::parseXML (value);

        if (element == nullptr)
            return true;   // saved as text

        if (! writesOnOneLine (*element))
            return false;

        // Saved as the element the framework read from it, which the next read must take.
        const auto written = element->toString (oneLine());
        return XmlCheck::canParse (written.toRawUTF8(), written.getNumBytesAsUTF8(), depthLimit);
    }
}

bool SettingsText::isSafeToSave (const juce::String& value)
{
    std::unique_ptr<juce::XmlElement> element;
    return savesSafely (value, element);
}

bool SettingsText::comesBackUnchanged (const juce::String& value)
{
    std::unique_ptr<juce::XmlElement> element;
    return savesSafely (value, element) && (element == nullptr || element->toString (oneLine()) == value);
}

// The same walk as the framework's reader, over the same text: it reads only XML text
// here (the plug-in never writes the binary forms), after checks its parser cannot hang
// or crash on, which also rule out what would decode differently (another encoding, a
// document type naming other files).
namespace
{
    std::optional<juce::StringPairArray> readText (const void* bytes, size_t size, bool& isDocument)
    {
        const auto* data = static_cast<const char*> (bytes);
        juce::StringPairArray values (false);
        isDocument = false;

        if (size >= 4 && (std::memcmp (data, "PROP", 4) == 0 || std::memcmp (data, "CPRP", 4) == 0))
            return std::nullopt;

        // Text without '<' (up to a zero byte, where the framework's reading ends) holds no
        // element: the framework reads nothing from it.
        const auto* zero = std::memchr (data, 0, size);
        const auto length = zero == nullptr ? size : (size_t) (static_cast<const char*> (zero) - data);

        if (XmlCheck::isWellFormedUtf8 (data, length) && std::memchr (data, '<', length) == nullptr)
            return values;

        if (! XmlCheck::canParse (data, size))
            return std::nullopt;

        const auto bom = size >= 3 && std::memcmp (data, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
        const auto xml = juce::parseXML (juce::String::fromUTF8 (data + bom, (int) (size - (size_t) bom)));

        if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
            return values;

        isDocument = true;

        for (auto* entry : xml->getChildWithTagNameIterator ("VALUE"))
        {
            const auto name = entry->getStringAttribute ("name");

            if (name.isEmpty())
                continue;

            juce::String value;

            if (auto* element = entry->getFirstChildElement())
            {
                if (! writesOnOneLine (*element))
                    return std::nullopt;

                value = element->toString (oneLine());
            }
            else
            {
                value = entry->getStringAttribute ("val");
            }

            if (! SettingsText::isSafeToSave (value))
                return std::nullopt;

            values.set (name, value);
        }

        return values;
    }
}

std::optional<juce::StringPairArray> SettingsText::read (const void* bytes, size_t size)
{
    bool isDocument = false;
    return readText (bytes, size, isDocument);
}

SettingsText::Document SettingsText::readDocument (const void* bytes, size_t size)
{
    Document document;

    if (size > maxFileBytes)
        return document;

    // One damaged byte costs only its character, not the whole file (the lamp's address,
    // the network's name).
    if (size == 0)
        return document;   // an empty file holds no document

    if (! XmlCheck::isWellFormedUtf8 (bytes, size) || std::memchr (bytes, 0, size) != nullptr)
    {
        document.repaired = true;
        document.text = XmlCheck::withReplacementCharacters (bytes, size);
        bytes = document.text.data();
        size = document.text.size();
    }

    bool isDocument = false;
    auto values = readText (bytes, size, isDocument);

    if (isDocument)
        document.values = std::move (values);

    return document;
}
