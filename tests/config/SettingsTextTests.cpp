// The settings file's text: what the plug-in's own reading of it gives is what the
// framework's settings object reads from the same file, and what it cannot take safely
// gives nothing.

#include "config/SettingsText.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

namespace
{
    juce::StringPairArray readByTheFramework (const juce::File& file)
    {
        juce::PropertiesFile::Options options;
        // Keeps the framework from writing to the file, so reading it for comparison cannot change
        // it.
        options.doNotSave = true;
        juce::PropertiesFile settings (file, options);
        // Returned by value: the settings object that owns the properties ends with this function.
        return settings.getAllProperties();
    }

    // Keeps the entries in their order and brackets each, so a difference in order or an empty
    // value shows in the failure message.
    juce::String describe (const juce::StringPairArray& values)
    {
        juce::String text;

        for (int i = 0; i < values.size(); ++i)
            text << "[" << values.getAllKeys()[i] << "=" << values.getAllValues()[i] << "] ";

        return text;
    }
}

TEST (SettingsText, ReadsWhatTheFrameworkReads)
{
    struct Case
    {
        const char* name;
        std::string text;
        // Fixed by hand, so the two readers agreeing on a wrong number of values does not pass.
        int numValues;
    };

    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

    const Case cases[] = {
        { "as the framework writes it",
          header + "<PROPERTIES>\n  <VALUE name=\"ip\" val=\"127.0.0.8\"/>\n  <VALUE name=\"bright\" val=\"40\"/>\n</PROPERTIES>\n", 2 },
        { "a value that is XML, kept as an element", header + "<PROPERTIES><VALUE name=\"ssid\"><a b=\"1\">x<c/></a></VALUE></PROPERTIES>", 1 },
        { "entities and characters beyond ASCII",
          "<PROPERTIES><VALUE name=\"ssid\" val=\"Caf\xc3\xa9 &amp; &lt;Bar&gt; &#x263A;\"/></PROPERTIES>", 1 },
        { "an entry without a name is skipped", "<PROPERTIES><VALUE val=\"1\"/><VALUE name=\"\" val=\"2\"/><VALUE name=\"a\" val=\"3\"/></PROPERTIES>", 1 },
        { "the later of two entries with one name",
          "<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><VALUE name=\"b\" val=\"1\"/><VALUE name=\"ip\" val=\"127.0.0.9\"/></PROPERTIES>", 2 },
        { "names that differ in case only", "<PROPERTIES><VALUE name=\"IP\" val=\"1\"/><VALUE name=\"ip\" val=\"2\"/></PROPERTIES>", 2 },
        { "a byte order mark", "\xef\xbb\xbf<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/></PROPERTIES>", 1 },
        { "other elements among the entries", "<PROPERTIES><OTHER name=\"x\" val=\"1\"/><VALUE name=\"a\" val=\"\"/></PROPERTIES>", 1 },
        { "another root element", "<SETTINGS><VALUE name=\"ip\" val=\"127.0.0.8\"/></SETTINGS>", 0 },
        { "plain text", "ip=127.0.0.8\n", 0 },
        { "an empty file", "", 0 },
    };

    const juce::TemporaryFile temporary (".settings");
    const auto& file = temporary.getFile();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // For the empty row replaceWithData deletes the file, so the framework opens one that does
        // not exist and has no values either.
        ASSERT_TRUE (file.replaceWithData (c.text.data(), c.text.size()));

        const auto ours = SettingsText::read (c.text.data(), c.text.size());
        ASSERT_TRUE (ours.has_value());

        const auto theirs = readByTheFramework (file);
        EXPECT_EQ (ours->size(), c.numValues) << describe (*ours);
        // The arrays are compared element by element, so the order of the keys must match too, not
        // just the set of them.
        EXPECT_EQ (ours->getAllKeys(), theirs.getAllKeys()) << describe (*ours) << "| " << describe (theirs);
        EXPECT_EQ (ours->getAllValues(), theirs.getAllValues()) << describe (*ours) << "| " << describe (theirs);
    }
}

TEST (SettingsText, GivesNothingForWhatCannotBeTakenSafely)
{
    std::string deep = "<PROPERTIES><VALUE name=\"x\">";

    for (int i = 0; i < 100; ++i)
        deep += "<a>";

    // Forms that contain zero bytes are given with their length, since a string built from the
    // literal alone would stop at the first zero.
    const std::pair<const char*, std::string> cases[] = {
        { "the binary form", std::string ("PROP\x01\x00\x00\x00", 8) },
        { "the compressed binary form", std::string ("CPRP\x01\x00\x00\x00", 8) },
        { "bytes that are not UTF-8", "<PROPERTIES><VALUE name=\"ssid\" val=\"Caf\xe9\"/></PROPERTIES>" },
        { "another encoding", std::string ("\xff\xfe<\0P\0", 6) },
        { "a document type", "<!DOCTYPE PROPERTIES [<!ENTITY x \"y\">]><PROPERTIES/>" },
        { "nesting the parser recurses through", deep },
        { "an element that would not be written back on one line",
          "<PROPERTIES><VALUE name=\"x\"><a>text<b><c/></b></a></VALUE></PROPERTIES>" },
    };

    // No value is a different answer from an empty set of values, which read() gives for a file
    // with another root.
    for (const auto& [name, text] : cases)
        EXPECT_FALSE (SettingsText::read (text.data(), text.size()).has_value()) << name;
}

// What a settings file must hold to be read rather than set aside: a PROPERTIES document of
// at most 1 MiB. Damaged bytes cost only their characters.
TEST (SettingsText, ADocumentIsAPropertiesRootOfAtMostOneMebibyte)
{
    // Fills a comment with x until the document has exactly total bytes. The fixed parts take 66,
    // so 100 gives 34 of them; a total smaller than 66 would wrap the unsigned subtraction.
    const auto padded = [] (size_t total)
    {
        const std::string head = "<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/><!--", tail = "--></PROPERTIES>";
        return head + std::string (total - head.size() - tail.size(), 'x') + tail;
    };

    struct Case
    {
        const char* name;
        std::string bytes;
        int numValues;   // -1: no document
        bool repaired;
    };

    // readDocument() is stricter than read() about the root (SETTINGS is no document, not zero
    // values) and more lenient about a damaged byte, which it replaces. The two results are
    // independent: the zero byte row is repaired and still gives no document.
    const Case cases[] = {
        { "no entries", "<PROPERTIES/>", 0, false },
        { "one entry", "<PROPERTIES><VALUE name=\"ip\" val=\"127.0.0.8\"/></PROPERTIES>", 1, false },
        { "empty", "", -1, false },
        { "white space", " \n", -1, false },
        { "another root", "<SETTINGS><VALUE name=\"ip\" val=\"127.0.0.8\"/></SETTINGS>", -1, false },
        { "a damaged byte", "<PROPERTIES><VALUE name=\"ssid\" val=\"Caf\xe9\"/></PROPERTIES>", 1, true },
        { "a zero byte", std::string ("<PROPERTIES><VALUE name=\"a\" val=\"1\"/>") + '\0' + "</PROPERTIES>", -1, true },
        { "exactly 1 MiB", padded (SettingsText::maxFileBytes), 1, false },
        { "one byte more", padded (SettingsText::maxFileBytes + 1), -1, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto document = SettingsText::readDocument (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (document.values.has_value() ? document.values->size() : -1, c.numValues);
        EXPECT_EQ (document.repaired, c.repaired);
    }

    const std::string damaged = "<PROPERTIES><VALUE name=\"ssid\" val=\"Caf\xe9\"/></PROPERTIES>";
    const auto repaired = SettingsText::readDocument (damaged.data(), damaged.size());
    ASSERT_TRUE (repaired.values.has_value());
    // The damaged byte becomes U+FFFD, three bytes in UTF-8, so the repaired text is two bytes
    // longer than the input. fromUTF8() is needed because a String made from a plain literal
    // expects ASCII.
    EXPECT_EQ ((*repaired.values)["ssid"], juce::String::fromUTF8 ("Caf\xef\xbf\xbd"));
    EXPECT_EQ (repaired.text, "<PROPERTIES><VALUE name=\"ssid\" val=\"Caf\xef\xbf\xbd\"/></PROPERTIES>");
}
