/*
 * Checks what the processor writes into a host's project and what it takes back, down to blocks
 * whose text cannot be parsed. A test fills the configuration or builds a block by hand, passes it
 * through the state calls, then compares the configuration, the settings file and the status line.
 * Address, network name, brightness, studio and mode can come from the project or from the
 * settings file, and several tests pin down which of the two wins. The settings and the credential
 * store are shared by the whole program, so they are cleaned around a test, and a processor still
 * holding a lamp address has it cleared before it is destroyed.
 */
#include "window/StatusTexts.h"
#include "support/TestSupport.h"

#include <thread>

namespace
{
    juce::MemoryBlock stateOf (TolvoAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    // A state block as the framework wraps it, around any XML text.
    juce::MemoryBlock wrapped (const juce::String& xmlText)
    {
        // Text that does not parse gives an empty block, so this helper suits well-formed XML
        // only. Damaged text has to go through rawBlock, or the test would end up restoring
        // nothing at all.
        auto xml = juce::parseXML (xmlText);
        juce::MemoryBlock block;

        if (xml != nullptr)
            juce::AudioProcessor::copyXmlToBinary (*xml, block);

        return block;
    }

    using test::rawBlock;

    void restore (TolvoAudioProcessor& p, const juce::MemoryBlock& block)
    {
        p.setStateInformation (block.getData(), (int) block.getSize());
    }

    // The last three bytes are the UTF-8 form of the ellipsis, U+2026. They need fromUTF8, because
    // the plain String constructor expects ASCII.
    const juce::String searching = juce::String::fromUTF8 ("Searching for Korbelin\xe2\x80\xa6");
}

class State : public ::testing::Test
{
protected:
    // Built before the test body and destroyed after the body's own variables, so a processor made
    // inside a test lives entirely within the clean settings.
    test::ScopedCleanSettings cleanSettings;
};

TEST_F (State, WrittenAttributesInOrderWithoutPassword)
{
    TolvoAudioProcessor p;
    p.config.espIp = "127.0.0.8";
    p.config.espPort = 4303;
    p.config.wifiSsid = "Studio Net";
    p.config.wifiPass = "secret";
    p.config.setupIp = "127.0.0.9";
    p.config.setupPort = 5000;
    p.config.brightness = 42;
    p.config.lampMode = 1;
    p.config.studio = 4;

    const auto block = stateOf (p);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "TolvoState");
    EXPECT_EQ (xml->getNumChildElements(), 0);

    // Names and values are collected by index, not looked up by name, so an added, missing or
    // reordered attribute fails the comparison as well as a wrong value.
    juce::StringArray names, values;

    for (int i = 0; i < xml->getNumAttributes(); ++i)
    {
        names.add (xml->getAttributeName (i));
        values.add (xml->getAttributeValue (i));
    }

    EXPECT_EQ (names.joinIntoString (","), "ip,port,wifiSsid,setupIp,setupPort,brightness,lampMode,studio");
    EXPECT_EQ (values.joinIntoString (","), "127.0.0.8,4303,Studio Net,127.0.0.9,5000,42,1,4");
    EXPECT_FALSE (juce::String::createStringFromData (block.getData(), (int) block.getSize()).contains ("secret"));
    p.config.espIp = {};
}

TEST_F (State, RoundTripRestoresEveryField)
{
    TolvoAudioProcessor source;
    // The values sit at or beyond the edges: ports that no socket could use must survive
    // untouched, while brightness 5 is the lowest value that a restore leaves alone.
    source.config.espIp = "127.0.0.8";
    source.config.espPort = 70000;   // outside the usual range: taken as it is
    source.config.wifiSsid = "Studio Net";
    source.config.setupIp = "127.0.0.9";
    source.config.setupPort = -3;
    source.config.brightness = 5;
    source.config.lampMode = 1;
    // Studio 0 is what lets port 70000 come back. A numbered studio brings its own port on
    // restore, as studio 3 gives 4302 whatever port the project names.
    source.config.studio = 0;
    const auto block = stateOf (source);
    source.config.espIp = {};

    // A second processor does the reading, so a field that was never written or never read shows
    // up as a default instead of the value the source still holds.
    TolvoAudioProcessor target;
    restore (target, block);

    EXPECT_EQ (target.config.espIp, "127.0.0.8");
    EXPECT_EQ (target.config.espPort, 70000);
    EXPECT_EQ (target.config.wifiSsid, "Studio Net");
    EXPECT_EQ (target.config.setupIp, "127.0.0.9");
    EXPECT_EQ (target.config.setupPort, -3);
    EXPECT_EQ (target.config.brightness.load(), 5);
    EXPECT_EQ (target.config.lampMode.load(), 1);
    EXPECT_EQ (target.config.studio.load(), 0);
    EXPECT_EQ (target.board.statusText, searching);
    target.config.espIp = {};
}

TEST_F (State, NumbersAreLimitedOnRestore)
{
    // One attribute is varied in each row. Brightness is held to 5..100, so 3 becomes 5 and 250
    // becomes 100. Studio is held to 0..5, with negatives going to 1 and not to 0. A mode other
    // than 1 becomes 0. Text that is no number counts as 0 and then meets the same limits:
    // "bright" ends as brightness 5, "two" as studio 0.
    struct Case
    {
        const char* attribute;
        const char* value;
        // What all three fields must hold afterwards, so each row also proves that an attribute
        // missing from the block leaves its field at the start value.
        int brightness, studio, mode;
    };

    // Start values: brightness 60, studio 2, mode 1.
    const Case cases[] = {
        { "brightness", "3", 5, 2, 1 },
        { "brightness", "250", 100, 2, 1 },
        { "brightness", "-7", 5, 2, 1 },
        { "brightness", "bright", 5, 2, 1 },
        { "studio", "9", 60, 5, 1 },
        { "studio", "-2", 60, 1, 1 },
        { "studio", "0", 60, 0, 1 },
        { "studio", "two", 60, 0, 1 },
        { "lampMode", "2", 60, 2, 0 },
        { "lampMode", "1", 60, 2, 1 },
        { "lampMode", "x", 60, 2, 0 },
    };

    for (const auto& c : cases)
    {
        TolvoAudioProcessor p;
        p.config.brightness = 60;
        p.config.studio = 2;
        p.config.lampMode = 1;
        p.config.espIp = "127.0.0.8";   // keeps the settings file out of the way

        // Gives, for the first row, a lone TolvoState element with brightness="3". It carries no
        // ip attribute, so the address set above stays in force.
        restore (p, wrapped (juce::String ("<TolvoState ") + c.attribute + "=\"" + c.value + "\"/>"));

        EXPECT_EQ (p.config.brightness.load(), c.brightness) << c.attribute << "=" << c.value;
        EXPECT_EQ (p.config.studio.load(), c.studio) << c.attribute << "=" << c.value;
        EXPECT_EQ (p.config.lampMode.load(), c.mode) << c.attribute << "=" << c.value;
        p.config.espIp = {};
    }
}

TEST_F (State, AnyRootTagIsRead)
{
    TolvoAudioProcessor p;
    // Port 4302 is the one that belongs to studio 3, so the rule that ties the port to the studio
    // cannot disturb the result here.
    restore (p, wrapped ("<SomethingElse ip=\"127.0.0.8\" studio=\"3\" port=\"4302\"/>"));

    EXPECT_EQ (p.config.espIp, "127.0.0.8");
    EXPECT_EQ (p.config.studio.load(), 3);
    EXPECT_EQ (p.config.espPort, 4302);
    p.config.espIp = {};
}

TEST_F (State, UnreadableBlocksRestoreNothingButStillReconcileAndRestart)
{
    // The fixed seed gives the same noise in each run, so a failure can be repeated.
    juce::Random random (11);
    juce::MemoryBlock noise (300);

    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = (char) random.nextInt (256);

    juce::MemoryBlock good;

    {
        // The donor lives in a scope of its own and is gone before the cases start; only its block
        // is kept, to be cut up below.
        TolvoAudioProcessor donor;
        donor.config.espIp = "127.0.0.8";
        good = stateOf (donor);
        donor.config.espIp = {};
    }

    // Half of a good block: the header is intact but announces more text than follows it. The
    // header-only case below keeps just the first 8 bytes, the marker and the length, with no text
    // behind them.
    juce::MemoryBlock truncated (good.getData(), good.getSize() / 2);

    const std::pair<const char*, juce::MemoryBlock> blocks[] = {
        { "empty", {} },
        { "noise", noise },
        { "truncated", truncated },
        { "header only", juce::MemoryBlock (good.getData(), 8) },
    };

    for (const auto& [name, block] : blocks)
    {
        // With a lamp address: the current values go to the settings file.
        {
            test::ScopedCleanSettings clean;
            TolvoAudioProcessor p;
            p.config.espIp = "127.0.0.7";
            p.config.brightness = 33;
            // Plants the link state of a session in full swing. A restore must wipe it even when
            // the block is unreadable, so none of these values may survive the call.
            p.link.espOnline = true;
            p.link.supervisor.online = true;
            p.link.supervisor.lastSeenMs = 5;
            p.link.supervisor.notFoundShown = true;
            p.link.supervisor.searchStartMs = 1;

            // Taken just before the restore, so that the check on searchStartMs proves the search
            // was started anew. The planted value of 1 would fail it.
            const auto before = TolvoAudioProcessor::nowMs();
            restore (p, block);

            EXPECT_EQ (p.config.espIp, "127.0.0.7") << name;
            EXPECT_EQ (p.config.brightness.load(), 33) << name;
            EXPECT_EQ (appSettings()->getValue ("ip"), "127.0.0.7") << name;
            EXPECT_EQ (appSettings()->getIntValue ("bright"), 33) << name;
            EXPECT_FALSE (p.link.espOnline.load()) << name;
            EXPECT_EQ (p.link.supervisor.lastSeenMs, 0) << name;
            EXPECT_FALSE (p.link.supervisor.notFoundShown) << name;
            EXPECT_GE (p.link.supervisor.searchStartMs, before) << name;
            EXPECT_EQ (p.board.statusText, searching) << name;
            p.config.espIp = {};
        }

        // Without one: the settings file's values are loaded.
        {
            test::ScopedCleanSettings clean;
            appSettings()->setValue ("ip", "127.0.0.6");
            appSettings()->setValue ("studio", 4);
            TolvoAudioProcessor p;
            p.config.espIp = {};
            p.config.studio = 1;

            restore (p, block);
            EXPECT_EQ (p.config.espIp, "127.0.0.6") << name;
            EXPECT_EQ (p.config.studio.load(), 4) << name;
            p.config.espIp = {};
        }
    }
}

TEST_F (State, EmptyAddressTakesTheSettingsFileWhenItHasOne)
{
    // Each value differs from its counterpart in the project, for example brightness 20 against
    // 90. The expected result is the file's whole set, not just the missing address filled in
    // beside the project's other values.
    auto* settings = appSettings();
    settings->setValue ("ip", "127.0.0.6");
    settings->setValue ("ssid", "File Net");
    settings->setValue ("bright", 20);
    settings->setValue ("studio", 5);
    settings->setValue ("lampMode", 1);

    TolvoAudioProcessor p;
    p.config.espIp = {};
    // A marker text: the restore has to replace it with the searching text once the file has
    // supplied an address.
    p.board.statusText = "before";
    restore (p, wrapped ("<TolvoState ip=\"\" wifiSsid=\"Project Net\" brightness=\"90\" studio=\"2\" lampMode=\"0\"/>"));

    EXPECT_EQ (p.config.espIp, "127.0.0.6");
    EXPECT_EQ (p.config.wifiSsid, "File Net");
    EXPECT_EQ (p.config.brightness.load(), 20);
    EXPECT_EQ (p.config.studio.load(), 5);
    EXPECT_EQ (p.config.lampMode.load(), 1);
    EXPECT_EQ (p.board.statusText, searching);
    p.config.espIp = {};
}

TEST_F (State, TheLampPortFollowsTheStudioWhicheverStoreItCameFrom)
{
    struct Case
    {
        const char* name;
        const char* fileIp;   // nullptr: no settings file entries at all
        int fileStudio;
        const char* state;
        // A numbered studio decides the port, as 4299 plus its number. In the first case the empty
        // address brings in the file's studio 4, so the port becomes 4303 although the project
        // says studio 1 and 4300. Studio 0 names no single studio, so the project's 4301 stands.
        int studio, port;
    };

    const Case cases[] = {
        { "studio from the file, port from the project", "127.0.0.6", 4,
          "<TolvoState ip=\"\" port=\"4300\" studio=\"1\"/>", 4, 4303 },
        { "studio and port from the project disagree", nullptr, 0,
          "<TolvoState ip=\"127.0.0.8\" port=\"4300\" studio=\"3\"/>", 3, 4302 },
        { "no port in the project", nullptr, 0,
          "<TolvoState ip=\"127.0.0.8\" studio=\"5\"/>", 5, 4304 },
        { "all studios keeps the project's port", nullptr, 0,
          "<TolvoState ip=\"127.0.0.8\" port=\"4301\" studio=\"0\"/>", 0, 4301 },
    };

    for (const auto& c : cases)
    {
        // A fresh clean state for each case, otherwise the address stored by the first case would
        // still be on file for the ones that expect no entries.
        test::ScopedCleanSettings clean;

        if (c.fileIp != nullptr)
        {
            appSettings()->setValue ("ip", c.fileIp);
            appSettings()->setValue ("studio", c.fileStudio);
        }

        TolvoAudioProcessor p;
        restore (p, wrapped (c.state));

        EXPECT_EQ (p.config.studio.load(), c.studio) << c.name;
        EXPECT_EQ (p.config.espPort, c.port) << c.name;
        p.config.espIp = {};
    }
}

TEST_F (State, EmptyAddressAndNoneOnFileLeavesTheStatusAlone)
{
    // An empty entry and a missing entry must count alike as no address. The list type is spelled
    // out because a string literal and nullptr do not deduce to one common type.
    for (const char* fileIp : std::initializer_list<const char*> { "", nullptr })
    {
        test::ScopedCleanSettings clean;

        if (fileIp != nullptr)
            appSettings()->setValue ("ip", fileIp);

        TolvoAudioProcessor p;
        p.board.statusText = "before";
        restore (p, wrapped ("<TolvoState ip=\"\" wifiSsid=\"Project Net\"/>"));

        EXPECT_EQ (p.config.espIp, "");
        // With no address on file the file does not take over, so the project's network name
        // stays. The status keeps its marker because there is no lamp to search for.
        EXPECT_EQ (p.config.wifiSsid, "Project Net");
        EXPECT_EQ (p.board.statusText, "before");
    }
}

TEST_F (State, AddressInTheProjectBecomesTheMachineWideLamp)
{
    TolvoAudioProcessor p;
    restore (p, wrapped ("<TolvoState ip=\"127.0.0.8\" wifiSsid=\"Project Net\" brightness=\"44\" studio=\"0\" lampMode=\"1\"/>"));

    // The opposite direction to the tests with an empty address: here the project's values win and
    // are copied to the settings. They are read with no wait, so the restore must have handed them
    // over by the time it returns. Studio 0 is stored like any other value.
    const auto* settings = appSettings();
    EXPECT_EQ (settings->getValue ("ip"), "127.0.0.8");
    EXPECT_EQ (settings->getValue ("ssid"), "Project Net");
    EXPECT_EQ (settings->getIntValue ("bright"), 44);
    EXPECT_EQ (settings->getIntValue ("studio"), 0);
    EXPECT_EQ (settings->getIntValue ("lampMode"), 1);
    EXPECT_EQ (p.board.statusText, searching);
    p.config.espIp = {};
}

TEST_F (State, LegacyPasswordMovesToTheCredentialStoreAndIsNeverWrittenAgain)
{
    TolvoAudioProcessor p;
    restore (p, wrapped ("<TolvoState ip=\"127.0.0.8\" wifiPass=\"old-secret\"/>"));

    // Nothing was stored: the store is asked, and the old password goes in, in the background.
    test::keeper().waitUntilIdle();
    // The keeper's own view and the platform store are checked separately, since the keeper could
    // know the password without it having reached the store.
    EXPECT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::stored);
    EXPECT_EQ (test::keeper().current().password, "old-secret");
    juce::String stored;
    EXPECT_EQ (CredentialStore::platform().read (stored), CredentialStore::Result::ok);
    EXPECT_EQ (stored, "old-secret");

    const auto block = stateOf (p);
    EXPECT_FALSE (juce::String::createStringFromData (block.getData(), (int) block.getSize()).contains ("old-secret"));
    EXPECT_FALSE (appSettings()->getFile().loadFileAsString().contains ("old-secret"));
    p.config.espIp = {};
}

TEST_F (State, RestoringSendsNothingAndRaisesNoFlags)
{
    // The project names this peer's address both as the lamp and as the setup address, so a
    // datagram sent to this port at either one would be caught. The peer must be open before the
    // restore, or nothing would be there to catch it.
    test::UdpPeer lamp ("127.0.0.8", 4212);
    TolvoAudioProcessor p;
    restore (p, wrapped ("<TolvoState ip=\"127.0.0.8\" setupIp=\"127.0.0.8\" brightness=\"44\"/>"));

    EXPECT_TRUE (lamp.drain().empty());
    // Brightness does take the project's 44, yet it must not look like a change made by the user
    // or one still waiting to be dealt with.
    EXPECT_FALSE (p.config.brightness.pending.load());
    EXPECT_FALSE (p.config.brightness.setByUser.load());
    EXPECT_FALSE (p.config.studio.pending.load());
    EXPECT_FALSE (p.config.lampMode.pending.load());
    p.config.espIp = {};
}

// Whatever a restore takes, the next save and restore bring back unchanged. The damaged
// block (found by fuzzing) opens a comment inside its leading instruction, which hid from
// the checks what the parser then read: a reference run into damaged bytes, which it turns
// into no character at all.
TEST_F (State, ATextRestoredComesBackTheSameAfterASave)
{
    // The length is passed explicitly because the text holds zero bytes, at which a plain C string
    // would end. The block below adds one byte to take in the terminating zero that std::string
    // keeps behind its data.
    const std::string damaged ("VC2!\xbb\x08\x00\x00<?<!--\"?> <e wifiSsid=\"R&#4\xff\xff port=\"30\"", 47);
    const std::pair<const char*, juce::MemoryBlock> blocks[] = {
        { "a reference run into damaged bytes", juce::MemoryBlock (damaged.data(), damaged.size() + 1) },
        { "a plain one", rawBlock ("<TolvoState ip=\"127.0.0.8\" wifiSsid=\"R&#228;ume\"/>") },
    };

    for (const auto& [name, block] : blocks)
    {
        TolvoAudioProcessor p;
        restore (p, block);
        // What the first restore made of the text is deliberately not asserted, only that it comes
        // back. Setting the name to "Other" after the save makes sure the second restore has to do
        // the work.
        const auto restored = p.config.wifiSsid;

        const auto saved = stateOf (p);
        p.config.wifiSsid = "Other";
        restore (p, saved);
        EXPECT_EQ (p.config.wifiSsid, restored) << name;
        p.config.espIp = {};
    }
}

// Damaged projects whose text the framework's XML parser cannot take: it would read past
// the block, loop for ever, or recurse until the stack runs out. Each is unreadable.
TEST_F (State, TextTheParserCannotTakeIsUnreadable)
{
    // Opens 5000 elements and closes none, so a parser that calls itself for each child would go
    // 5000 levels deep.
    std::string deep;

    for (int i = 0; i < 5000; ++i)
        deep += "<TolvoState ip=\"127.0.0.8\">";

    const std::pair<const char*, std::string> texts[] = {
        { "stray byte in an attribute never closed", "<TolvoState ip=\"127.0.0.8\" wifiSsid=\"\xff" },
        { "hexadecimal reference cut off", "<TolvoState ip=\"127.0.0.8\">&#x41" },
        { "reference beyond Unicode", "<TolvoState ip=\"127.0.0.8\" wifiSsid=\"&#xFFFFFFFF;\"/>" },
        { "reference to a surrogate", "<TolvoState ip=\"127.0.0.8\" wifiSsid=\"&#xD800;\"/>" },
        { "instruction inside the element", "<TolvoState ip=\"127.0.0.8\"><?p?>x</TolvoState>" },
        { "instruction inside the element, behind a comment opened in the leading one",
          "<?<!--?> <TolvoState ip=\"127.0.0.8\"><?xml version=\"1.0\"?>x</TolvoState>" },
        { "entity named by markup", "<TolvoState ip=\"127.0.0.8\">&<a>&#x41;</TolvoState>" },
        { "entity that names itself", "<!DOCTYPE a [<!ENTITY &e \"xx&e;\">]><TolvoState ip=\"127.0.0.8\" wifiSsid=\"&&e;\"/>" },
        { "nested 5000 deep", deep },
    };

    for (const auto& [name, text] : texts)
    {
        TolvoAudioProcessor p;
        p.config.espIp = "127.0.0.7";
        p.config.wifiSsid = "Before";

        // The text goes in as raw bytes. The wrapped helper would run the framework's parser on it
        // here in the test, which is the very thing these texts must be kept away from.
        restore (p, rawBlock (text));

        EXPECT_EQ (p.config.espIp, "127.0.0.7") << name;
        EXPECT_EQ (p.config.wifiSsid, "Before") << name;
        p.config.espIp = {};
    }

    // The same wrapping around well-formed text is read, so the cases above fail for what
    // they hold.
    TolvoAudioProcessor p;
    restore (p, rawBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <TolvoState ip=\"127.0.0.8\" wifiSsid=\"R&#228;ume\"/>"));
    EXPECT_EQ (p.config.espIp, "127.0.0.8");
    EXPECT_EQ (p.config.wifiSsid, juce::String::fromUTF8 ("R\xc3\xa4ume"));
    p.config.espIp = {};
}

// The framework's ValueTree decodes "base64:" attributes into a block of the size the
// attribute names; the plug-in reads its attributes without that.
TEST_F (State, Base64AttributesAreNotDecoded)
{
    TolvoAudioProcessor p;
    p.config.wifiSsid = "Before";

    // The number before the dot is the size for the decoded block: one negative, one plausible.
    // Both must be ignored.
    for (const char* value : { "-1.QQ", "2.QUI=" })
    {
        restore (p, wrapped (juce::String ("<TolvoState ip=\"127.0.0.8\" base64:wifiSsid=\"") + value + "\"/>"));
        // The address proves that the block itself was accepted, so the unchanged network name
        // means the attribute was passed over, not that the whole restore was refused.
        EXPECT_EQ (p.config.espIp, "127.0.0.8") << value;
        EXPECT_EQ (p.config.wifiSsid, "Before") << value;
    }

    p.config.espIp = {};
}

// Whatever the text fields hold (an odd paste into the network name, a damaged project),
// the state written reads back whole: nothing in it makes the restore refuse the block.
TEST_F (State, OddTextsInEveryFieldReadBack)
{
    // Builds a text one code point at a time, which allows surrogate halves that well-formed UTF-8
    // could not carry.
    const auto chars = [] (std::initializer_list<juce::juce_wchar> cs)
    {
        juce::String s;

        for (auto c : cs)
            s += juce::String::charToString (c);

        return s;
    };

    struct Case
    {
        const char* name;
        // The text as set, and what a restore must give back. A surrogate half without a partner
        // becomes U+FFFD, while a high half followed by a low one becomes the character they stand
        // for: d83c dfb5 reads back as 1f3b5. With two high halves in a row only the second finds
        // its partner, giving U+FFFD and then 10401.
        juce::String text, readBack;
    };

    const auto replacement = chars ({ 0xfffd });

    const Case cases[] = {
        { "lone high surrogate", "Net" + chars ({ 0xd800 }) + "x", "Net" + replacement + "x" },
        { "lone low surrogate", chars ({ 0xdc00 }), replacement },
        { "surrogate pair", chars ({ 0xd83c, 0xdfb5 }), chars ({ 0x1f3b5 }) },
        { "high surrogate at the end", "a" + chars ({ 0xdbff }), "a" + replacement },
        { "two high surrogates", chars ({ 0xd800, 0xd801, 0xdc01 }), replacement + chars ({ 0x10401 }) },
        { "control characters", chars ({ 1, 2, 9, 10, 13, 27, 31, 127 }), chars ({ 1, 2, 9, 10, 13, 27, 31, 127 }) },
        { "XML-looking text", "<TolvoState ip=\"1\"/>&amp;<!-- -->]]>", "<TolvoState ip=\"1\"/>&amp;<!-- -->]]>" },
        { "reference-looking text", "&#xD800;&#0;&e;", "&#xD800;&#0;&e;" },
        { "quotes and spaces", " 'a' \"b\" ", " 'a' \"b\" " },
        { "non-characters", chars ({ 0xfffe, 0xffff, 0x10ffff }), chars ({ 0xfffe, 0xffff, 0x10ffff }) },
        { "a long one", juce::String::repeatedString ("<a>", 400), juce::String::repeatedString ("<a>", 400) },
    };

    for (const auto& c : cases)
    {
        // Pointers to members let each text be tried in all three fields with the same code.
        for (const auto field : { &LampConfig::espIp, &LampConfig::wifiSsid, &LampConfig::setupIp })
        {
            SCOPED_TRACE (juce::String (c.name) + (field == &LampConfig::espIp ? " in ip" : field == &LampConfig::wifiSsid ? " in wifiSsid"
                                                                                                                           : " in setupIp"));
            TolvoAudioProcessor source;
            source.config.espIp = "127.0.0.8";
            source.config.wifiSsid = "Studio Net";
            source.config.setupIp = "127.0.0.9";
            source.config.setupPort = 5000;
            // Must follow the ordinary values above, since it overwrites exactly one of them. The
            // other fields then show that the odd text did not spill over into its neighbours.
            source.config.*field = c.text;
            const auto block = stateOf (source);
            source.config.espIp = {};

            TolvoAudioProcessor target;
            target.config.espIp = "before";
            target.config.wifiSsid = "before";
            target.config.setupIp = "before";
            // Differs from the saved 5000, so the check on the port shows that the block was read
            // even where its address was refused.
            target.config.setupPort = 1;
            restore (target, block);

            // No odd text is a lamp address: there the block is read, the address refused
            // and the user told. A refused setup address is the lamp's default one.
            const bool address = field != &LampConfig::wifiSsid;
            const auto expected = field == &LampConfig::setupIp ? juce::String (LampProtocol::defaultSetupAddress)
                : address                                       ? juce::String ("before")
                                                                : c.readBack;
            EXPECT_EQ (target.config.*field, expected);
            EXPECT_EQ (target.config.setupPort, 5000);
            EXPECT_EQ (target.config.espIp, field == &LampConfig::espIp ? expected : "127.0.0.8");
            EXPECT_EQ (target.config.wifiSsid, field == &LampConfig::wifiSsid ? c.readBack : "Studio Net");
            // Comparing the two truth values checks both directions: the message must appear when
            // this field held the odd text, and must not appear when another one did.
            EXPECT_EQ (target.board.statusText == StatusTexts::projectAddressIgnored(), field == &LampConfig::espIp);
            EXPECT_EQ (target.board.statusText == StatusTexts::projectSetupAddressIgnored(), field == &LampConfig::setupIp);
            target.config.espIp = {};
        }
    }
}

//==============================================================================
// Hosts save and restore on threads of their own. Run under ThreadSanitizer too
// (the tsan preset): a state call never overlaps a tick, and a tick never blocks.
TEST (Threads, StateCallsOnAnotherThreadWhileTheTimerTicks)
{
    // This test has no fixture, so it cleans the settings itself. Declared first, it is destroyed
    // last, after the processor and the lamp.
    test::ScopedCleanSettings clean;

    lampsim::Options options;
    options.address = "192.168.4.1";
    options.studio = 2;
    auto lamp = test::openLamp (options);
    // A fatal check returns from the test, so it has to come before the threads start: destroying
    // a std::thread that was not joined ends the program.
    ASSERT_NE (lamp, nullptr);
    lamp->startThread();

    TolvoAudioProcessor p;
    std::atomic<bool> stop { false };
    std::atomic<int> restores { 0 };

    std::thread host ([&]
                      {
                          while (! stop)
                          {
                              juce::MemoryBlock block;
                              p.getStateInformation (block);
                              // Feeds back the block just saved, so the restores change nothing in
                              // substance while the locking is exercised on each round.
                              p.setStateInformation (block.getData(), (int) block.getSize());
                              ++restores;
                              std::this_thread::sleep_for (std::chrono::microseconds (500));
                          }
                      });

    // The audio thread keeps writing too.
    std::thread audio ([&]
                       {
                           test::FakePlayHead head;
                           head.playing = true;
                           head.recording = true;
                           p.setPlayHead (&head);

                           while (! stop)
                               test::runBlock (p);

                           // The play head is local to this thread and the processor keeps only a
                           // pointer to it, so the pointer is taken back before the object goes
                           // away.
                           p.setPlayHead (nullptr);
                       });

    // Ticks on the real clock (the audio thread stamps real time), faster than the timer would.
    int ticks = 0;

    // Runs until both counts are reached, so the test cannot pass with one side having hardly run.
    // A tick that returns false did not do its work and is not counted.
    while (ticks < 300 || restores < 50)
    {
        if (p.runTimerTick (TolvoAudioProcessor::nowMs()))
            ++ticks;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // Both threads are joined before the checks, so the configuration can be read without a lock.
    // The lamp is stopped next, before its list of received messages is read.
    stop = true;
    host.join();
    audio.join();
    lamp->stopThread();

    EXPECT_GE (ticks, 300);
    EXPECT_GE (restores.load(), 50);

    // The lamp was found and followed the recording transport through it all.
    EXPECT_EQ (p.config.espIp, "192.168.4.1");
    // The test never set an address, so it must have come from finding the lamp. The message is
    // searched for in the whole list because others may come before and after it.
    bool sawRec = false;

    for (auto& r : lamp->received())
        sawRec = sawRec || r.text == "REC:1";

    EXPECT_TRUE (sawRec);
    p.config.espIp = {};
}

// Ill-formed UTF-8 in a project (earlier versions wrote a lone surrogate as ED A0 80; a
// byte may be damaged) costs only the characters it spoils: each bad byte becomes U+FFFD
// and every other attribute is restored.
TEST_F (State, IllFormedUtf8BecomesReplacementCharacters)
{
    const juce::String fffd = juce::String::charToString (0xfffd);

    const struct
    {
        const char* name;
        // Held as raw bytes, since most of these are not valid UTF-8. Each bad byte costs one
        // U+FFFD, so ED A0 80 gives three, while the bracket after a lone C3 is kept. The overlong
        // case is split into two literals because the letter b would otherwise be read as another
        // digit of the hexadecimal escape.
        std::string ssidBytes;
        juce::String ssid;
    } cases[] = {
        { "lone surrogate as earlier versions wrote it", "R\xed\xa0\x80ume", "R" + fffd + fffd + fffd + "ume" },
        { "lead byte without its continuation", "\xc3(", fffd + "(" },
        { "stray byte", "Net\xff", "Net" + fffd },
        { "overlong slash", "a\xc0\xaf"
                            "b",
          "a" + fffd + fffd + "b" },
        { "well-formed stays as it is", "R\xc3\xa4ume", juce::String::fromUTF8 ("R\xc3\xa4ume") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TolvoAudioProcessor p;
        // Brightness and studio stand after the damaged attribute, so their values show that
        // reading went on past the bad bytes.
        restore (p, rawBlock ("<TolvoState ip=\"127.0.0.8\" wifiSsid=\"" + c.ssidBytes + "\" brightness=\"44\" studio=\"3\"/>"));

        EXPECT_EQ (p.config.espIp, "127.0.0.8");
        EXPECT_EQ (p.config.wifiSsid, c.ssid);
        EXPECT_EQ (p.config.brightness.load(), 44);
        EXPECT_EQ (p.config.studio.load(), 3);
        p.config.espIp = {};
    }
}
