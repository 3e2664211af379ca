#include "config/ProjectState.h"
#include "config/ConfigReader.h"
#include "config/XmlCheck.h"
#include "window/StatusTexts.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
    // A block as the framework writes it: a 4-byte tag, the text's length, the text. The
    // framework hands the text to its parser unchecked; text the parser cannot take safely
    // makes the block as unreadable as any other damage. Ill-formed UTF-8 (a lone
    // surrogate written by an earlier version, one damaged byte) costs only the characters
    // it spoils: each becomes U+FFFD and the rest is restored.
    std::unique_ptr<juce::XmlElement> stateXml (const void* data, int sizeInBytes)
    {
        constexpr juce::uint32 xmlTag = 0x21324356;   // the framework's tag for an XML block

        if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != xmlTag)
            return nullptr;

        const auto declared = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
        const auto length = juce::jmin (sizeInBytes - 8, declared);

        if (length <= 0)
            return nullptr;

        const auto text = XmlCheck::withReplacementCharacters (juce::addBytesToPointer (data, 8), (size_t) length);

        if (! XmlCheck::canParse (text.data(), text.size()))
            return nullptr;

        return juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()));
    }

    // A text as the restore can read it back. A lone surrogate (an odd paste) would be
    // written as a reference to a surrogate or as broken UTF-8, which the restore rightly
    // refuses, losing the whole block: a pair becomes the character it stands for, a lone
    // one the replacement character. Kept by hand: utfcpp's UTF-16 reading throws at a lone
    // surrogate (or, unchecked, reads past it).
    juce::String readableText (const juce::String& text)
    {
        juce::String result;
        result.preallocateBytes (text.getNumBytesAsUTF8());

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            auto c = p.getAndAdvance();

            if (c >= 0xd800 && c <= 0xdbff && *p >= 0xdc00 && *p <= 0xdfff)
                c = 0x10000 + ((c - 0xd800) << 10) + (p.getAndAdvance() - 0xdc00);
            else if ((c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
                c = 0xfffd;

            result += juce::String::charToString (c);
        }

        return result;
    }
}

void writeProjectState (const LampConfig& config, juce::MemoryBlock& destData)
{
    juce::ValueTree state ("TolvoState");
    state.setProperty ("ip", readableText (config.espIp), nullptr);
    state.setProperty ("port", config.espPort, nullptr);
    state.setProperty ("wifiSsid", readableText (config.wifiSsid), nullptr);
    state.setProperty ("setupIp", readableText (config.setupIp), nullptr);
    state.setProperty ("setupPort", config.setupPort, nullptr);
    state.setProperty ("brightness", config.brightness.load(), nullptr);
    state.setProperty ("lampMode", config.lampMode.load(), nullptr);
    state.setProperty ("studio", config.studio.load(), nullptr);

    if (auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary (*xml, destData);
}

void readProjectState (LampConfig& config, const void* data, int sizeInBytes, bool networkWasReset)
{
    // The attributes are read from the element itself: a ValueTree made from it would decode
    // any "base64:" attribute into a block of whatever size that attribute names.
    const auto xml = stateXml (data, sizeInBytes);

    if (xml == nullptr)
        return;

    ConfigReader::Source source;
    source.keys = { "ip", "port", "wifiSsid", "wifiPass", "setupIp", "setupPort", "brightness", "studio", "lampMode" };

    // Read as they would be written: a reference the parser turns into no character (a
    // code point past U+10FFFF, a surrogate) becomes U+FFFD here already, so that what is
    // restored is what the next save writes and the restore after it brings back.
    source.valueOf = [&xml] (const char* name) -> std::optional<juce::String>
    {
        if (! xml->hasAttribute (name))
            return std::nullopt;

        return readableText (xml->getStringAttribute (name));
    };

    source.emptyAddressClears = true;
    source.addressRefusal = StatusTexts::projectAddressIgnored();
    source.setupAddressRefusal = StatusTexts::projectSetupAddressIgnored();

    // A project may come from elsewhere (an archive, a collaborator): its old password is
    // judged against the network in use before it was opened.
    source.itsNetworkIsInUse = false;
    source.networkWasReset = networkWasReset;

    ConfigReader::read (config, source);
}
