#include "PluginProcessor.h"
#include "AppSettings.h"
#include "ConfigLimits.h"
#include "PasswordKeeper.h"
#include "SafeXml.h"
#include "LampProtocol.h"
#include "StatusTexts.h"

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

        const auto text = SafeXml::withReplacementCharacters (juce::addBytesToPointer (data, 8), (size_t) length);

        if (! SafeXml::canParse (text.data(), text.size()))
            return nullptr;

        return juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()));
    }

    // A text as the restore can read it back. A lone surrogate (an odd paste) would be
    // written as a reference to a surrogate or as broken UTF-8, which the restore rightly
    // refuses, losing the whole block: a pair becomes the character it stands for, a lone
    // one the replacement character.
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

void TolvoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock sl (configLock());

    juce::ValueTree state ("TolvoState");
    state.setProperty ("ip", readableText (espIp), nullptr);
    state.setProperty ("port", espPort, nullptr);
    state.setProperty ("wifiSsid", readableText (wifiSsid), nullptr);
    state.setProperty ("setupIp", readableText (setupIp), nullptr);
    state.setProperty ("setupPort", setupPort, nullptr);
    state.setProperty ("brightness", brightness.load(), nullptr);
    state.setProperty ("lampMode", lampMode.load(), nullptr);
    state.setProperty ("studio", studio.load(), nullptr);

    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void TolvoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Hosts may restore on any thread: the lock keeps this away from a tick or an editor
    // action, which would otherwise read these strings half-written.
    const juce::ScopedLock sl (configLock());

    // The attributes are read from the element itself: a ValueTree made from it would decode
    // any "base64:" attribute into a block of whatever size that attribute names.
    if (const auto xml = stateXml (data, sizeInBytes))
    {
        const auto has = [&xml] (const char* name) { return xml->hasAttribute (name); };
        const auto text = [&xml] (const char* name) { return xml->getStringAttribute (name); };
        const auto number = [&xml] (const char* name) { return xml->getStringAttribute (name).getIntValue(); };

        // A lamp address is a plain IPv4 address of one host or nothing: a project may hold
        // any text, and a name or a broadcast address must never become a destination.
        const auto address = [&] (const char* name, juce::String& member, bool emptyAllowed)
        {
            const auto value = text (name);

            if ((emptyAllowed && value.isEmpty()) || LampProtocol::isLampAddress (value))
                member = value;
            else
                addressRefusal = StatusTexts::projectAddressIgnored();
        };

        if (has ("ip"))         address ("ip", espIp, true);
        if (has ("port"))       espPort = number ("port");
        if (has ("wifiSsid"))   wifiSsid = text ("wifiSsid");
        // A password from a project of an earlier version may be older than the stored one
        // (an archived project, a collaborator's): it goes to the credential store, in the
        // background, only when the store holds none and none was typed in this process.
        // The restore itself never waits for the store.
        if (has ("wifiPass"))
            PasswordKeeper::offerOld (readableText (text ("wifiPass")));

        if (has ("setupIp"))    address ("setupIp", setupIp, false);
        if (has ("setupPort"))  setupPort = number ("setupPort");
        if (has ("brightness")) brightness.store (ConfigLimits::brightness (number ("brightness")));
        if (has ("studio"))     studio.store (ConfigLimits::studio (number ("studio")));
        if (has ("lampMode"))   lampMode.store (ConfigLimits::lampMode (number ("lampMode")));
    }

    if (espIp.isNotEmpty())
        saveToDisk();
    else
        loadFromDisk();

    // Whichever store the studio came from, states go to its port.
    if (const int studioNow = studio.load(); studioNow != 0)
        espPort = 4299 + studioNow;

    searchStartMs = nowMs();
    lastSeenMs.store (0);
    espOnline.store (false);
    notFoundShown = false;

    if (espIp.isNotEmpty())
        statusText = StatusTexts::searching();

    // Settings that do not persist are worth more than "Searching": it stays.
    if (const auto notice = settingsNotice(); notice.isNotEmpty())
        statusText = notice;

    // An address the project held that is no lamp's: said last, it is about this restore.
    if (addressRefusal.isNotEmpty())
        statusText = std::exchange (addressRefusal, {});
}
