// The check in front of the framework's XML parser: what it refuses (each a fault the parser
// has on such text), and that whatever the framework itself writes passes it.

#include "config/ProjectState.h"
#include "config/SettingsText.h"
#include "config/XmlCheck.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

namespace
{
    std::string repeated (const std::string& text, int times)
    {
        std::string result;

        for (int i = 0; i < times; ++i)
            result += text;

        return result;
    }

    std::string nested (int depth)
    {
        return repeated ("<a>", depth) + "x" + repeated ("</a>", depth);
    }

    const char* nameOf (XmlCheck::Verdict verdict)
    {
        switch (verdict)
        {
            case XmlCheck::Verdict::readable: return "readable";
            case XmlCheck::Verdict::illFormed: return "ill-formed";
            case XmlCheck::Verdict::refused: return "refused";
        }

        return "?";
    }

    juce::String chars (std::initializer_list<juce::juce_wchar> cs)
    {
        juce::String s;

        for (auto c : cs)
            s += juce::String::charToString (c);

        return s;
    }
}

TEST (XmlCheck, RefusesWhatTheParserCannotTake)
{
    using V = XmlCheck::Verdict;

    const std::string bomb = "<!DOCTYPE a [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                             "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                             "<a b=\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"/>";

    const struct
    {
        const char* name;
        std::string text;
        V expected;
    } cases[] = {
        // The parser reads past the end of ill-formed UTF-8.
        { "stray byte", "<a b=\"\xff\"/>", V::refused },
        { "text cut inside a character", "<a>\xe2\x82", V::refused },
        { "attribute cut inside a character", "<a b=\"\xf0\x9f\x8e", V::refused },
        { "overlong '/'", "<a>\xc0\xaf</a>", V::refused },
        { "surrogate as bytes", "<a>\xed\xa0\x80</a>", V::refused },
        { "beyond U+10FFFF", "<a>\xf4\x90\x80\x80</a>", V::refused },
        // It loops for ever on an instruction inside an element.
        { "instruction inside an element", "<a><?p?>x</a>", V::refused },
        { "instruction after the declaration", "<?xml version=\"1.0\"?><?p?><a/>", V::refused },
        { "instruction behind a comment opened in the leading one", "<?<!--?> <a><?xml version=\"1.0\"?>x</a>", V::illFormed },
        // It expands a DOCTYPE's entities without bound.
        { "entity bomb", bomb, V::refused },
        { "document type alone", "<!DOCTYPE a><a/>", V::refused },
        { "document type naming a file", "<!DOCTYPE a SYSTEM \"/etc/passwd\"><a>&e;</a>", V::refused },
        // It recurses once a level.
        { "nested 64 deep", nested (64), V::readable },
        { "nested 65 deep", nested (65), V::refused },
        { "nested 5000 deep, never closed", repeated ("<a>", 5000), V::refused },
        // It steps past a reference cut off by the end of the text.
        { "'&#' at the end", "<a>&#", V::illFormed },
        { "'&#x' at the end", "<a>&#x", V::illFormed },
        { "'&#12' at the end", "<a>&#12", V::illFormed },
        { "'&#x41' at the end of an attribute", "<a b=\"&#x41", V::illFormed },
        // It turns a reference to no character into broken UTF-8, and misreads a long one.
        { "reference to zero", "<a>&#0;</a>", V::refused },
        { "reference to a surrogate", "<a b=\"&#xD800;\"/>", V::refused },
        { "reference beyond Unicode", "<a>&#x110000;</a>", V::refused },
        { "reference of 9 digits", "<a>&#x000000041;</a>", V::refused },
        { "entity named by markup", "<a>&<b>&#x41;</a>", V::illFormed },
        { "entity it does not know", "<a>&e;</a>", V::illFormed },
        // What it reads safely.
        { "declaration and attributes", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a b=\"1\" c='2'/>", V::readable },
        { "another encoding declared, read as UTF-8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xc3\xa9</a>", V::readable },
        { "a Latin-1 byte under a Latin-1 declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", V::refused },
        { "byte order mark", "\xef\xbb\xbf<a/>", V::readable },
        { "an instruction in a comment is none", "<a><!-- <?p?> <!DOCTYPE --></a>", V::readable },
        { "references to characters XML forbids", "<a b=\"&#1;&#31;&#65534;&#65535;\">&#8;&#x1f;</a>", V::readable },
        { "names starting with a digit, '-' or '.'", "<0><-a/><.b>x</.b></0>", V::readable },
        { "text up to a zero byte", std::string ("<a/>\0<", 6), V::readable },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_STREQ (nameOf (XmlCheck::check (c.text.data(), c.text.size())), nameOf (c.expected));
    }

    // A value that will sit two levels down is held to the depth left there.
    const auto deep = nested (63);
    EXPECT_TRUE (XmlCheck::canParse (deep.data(), deep.size(), 63));
    EXPECT_FALSE (XmlCheck::canParse (deep.data(), deep.size(), 62));
}

// Whatever texts the plug-in holds, the framework writes them into the settings file and
// the project (characters XML forbids as references, which it writes so all the same), and
// the file and the block read back whole.
TEST (XmlCheck, WhatTheFrameworkWritesReadsBackWhole)
{
    juce::String controls;

    for (juce::juce_wchar c = 1; c < 0x20; ++c)
        controls += juce::String::charToString (c);

    const auto replacement = chars ({ 0xfffd });

    const struct
    {
        const char* name;
        juce::String text;
        juce::String inProject;   // what the project gives back
        bool inSettings;          // the settings file takes it (else it is left out)
    } cases[] = {
        { "every control character", "Net" + controls, "Net" + controls, true },
        { "non-characters", chars ({ 0xfffe, 'x', 0xffff }), chars ({ 0xfffe, 'x', 0xffff }), true },
        { "emoji", chars ({ 0x1f3b5, 0x1f468, 0x200d, 0x1f373 }), chars ({ 0x1f3b5, 0x1f468, 0x200d, 0x1f373 }), true },
        { "combining marks", chars ({ 'e', 0x301, 'a', 0x308, 0x20dd }), chars ({ 'e', 0x301, 'a', 0x308, 0x20dd }), true },
        { "lone surrogate", "Net" + chars ({ 0xd800 }), "Net" + replacement, false },
        { "XML holding a control character", "<a b=\"x&#1;\"/>", "<a b=\"x&#1;\"/>", true },
        { "XML named from a digit", "<0/>", "<0/>", true },
        { "markup-looking text", "<3 Studio" + controls, "<3 Studio" + controls, true },
    };

    const juce::TemporaryFile temporary (".settings");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // The project: the block the framework wraps, restored into another instance's config.
        LampConfig source, target;
        juce::MemoryBlock block;

        {
            const GuardLock::Held held (configLock);
            source.espIp = "127.0.0.8";
            source.wifiSsid = c.text;
            writeProjectState (source, block);
            target.wifiSsid = "before";
            readProjectState (target, block.getData(), (int) block.getSize(), false);
            EXPECT_EQ (target.espIp, "127.0.0.8");
            EXPECT_EQ (target.wifiSsid, c.inProject);
        }

        // The settings file, as the framework's settings object writes it.
        EXPECT_EQ (SettingsText::comesBackUnchanged (c.text), c.inSettings);

        if (! c.inSettings)
            continue;

        temporary.getFile().deleteFile();

        {
            juce::PropertiesFile::Options options;
            options.millisecondsBeforeSaving = -1;
            juce::PropertiesFile writer (temporary.getFile(), options);
            writer.setValue ("ip", "127.0.0.8");
            writer.setValue ("ssid", c.text);
            ASSERT_TRUE (writer.save());
        }

        juce::MemoryBlock bytes;
        ASSERT_TRUE (temporary.getFile().loadFileAsData (bytes));
        const auto document = SettingsText::readDocument (bytes.getData(), bytes.getSize());
        ASSERT_TRUE (document.values.has_value()) << temporary.getFile().loadFileAsString();
        EXPECT_FALSE (document.repaired);
        EXPECT_EQ ((*document.values)["ip"], "127.0.0.8");
        EXPECT_EQ ((*document.values)["ssid"], c.text);
    }
}
