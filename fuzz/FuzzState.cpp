// Whatever a host hands setStateInformation: a saved project may be damaged, edited by
// hand, or written by another version.
#include "FuzzSupport.h"

#include <cstdint>

namespace
{
    // Text in the framework's wrapping: its tag (taken from a block it wrapped), the text's
    // length, the text, a closing zero. Wrapped by hand rather than parsed and passed to
    // copyXmlToBinary: the framework's parser and one-line writer have faults of their own
    // (an endless loop, a null line ending) that would fire here, outside the plug-in,
    // whose own call to the parser sits behind its checks.
    juce::MemoryBlock wrapped (const std::uint8_t* text, size_t size)
    {
        static const auto tag = []
        {
            juce::MemoryBlock block;
            juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("TolvoState"), block);
            return (int) juce::ByteOrder::littleEndianInt (block.getData());
        }();

        juce::MemoryOutputStream out;
        out.writeInt (tag);
        out.writeInt ((int) size);
        out.write (text, size);
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    juce::String attributesOf (const juce::MemoryBlock& block)
    {
        if (auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize()))
            return xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());

        return "<unreadable>";
    }

    // Different from anything a restore of a written block would leave, so the restore
    // has to bring back every field itself.
    void disturb (TolvoAudioProcessor& p, const fuzz::Configuration& c)
    {
        p.config.espIp = c.espIp + "~";
        p.config.espPort = c.espPort ^ 1;
        p.config.wifiSsid = c.wifiSsid + "~";
        p.config.setupIp = c.setupIp + "~";
        p.config.setupPort = c.setupPort ^ 1;
        p.config.brightness = c.brightness == 50 ? 51 : 50;
        p.config.lampMode = 1 - c.lampMode;
        p.config.studio = (c.studio + 1) % 6;
    }
}

namespace
{
    juce::File settingsFile;
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzz::requireIsolation();
    settingsFile = fuzz::settingsFileLocation();
    settingsFile.getParentDirectory().createDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    auto& p = fuzz::freshProcessor (settingsFile);

    // Odd first byte: the rest is XML text in the framework's wrapping, so that most inputs
    // get as far as the attributes. Even: the rest is the block itself.
    const auto* rest = data + 1;
    const auto restSize = size - 1;

    if ((data[0] & 1) != 0)
    {
        const auto block = wrapped (rest, restSize);
        p.setStateInformation (block.getData(), (int) block.getSize());
    }
    else
    {
        p.setStateInformation (rest, (int) restSize);
    }

    fuzz::checkLimits (p);
    const auto restored = fuzz::Configuration::of (p);

    // What the plug-in writes back carries every field but never the password.
    juce::MemoryBlock written;
    p.getStateInformation (written);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (written.getData(), (int) written.getSize());
    FUZZ_CHECK (xml != nullptr, restored.describe());
    FUZZ_CHECK (! xml->hasAttribute ("wifiPass"), restored.describe());

    // Restoring what was written brings back what was restored.
    disturb (p, restored);
    p.setStateInformation (written.getData(), (int) written.getSize());
    fuzz::checkLimits (p);
    const auto again = fuzz::Configuration::of (p);

    FUZZ_CHECK (again.espIp == restored.espIp && again.espPort == restored.espPort
                    && again.wifiSsid == restored.wifiSsid && again.setupIp == restored.setupIp
                    && again.setupPort == restored.setupPort && again.brightness == restored.brightness
                    && again.lampMode == restored.lampMode && again.studio == restored.studio,
                "restored " + restored.describe() + "\nagain    " + again.describe() + "\nwritten  " + attributesOf (written));

    fuzz::finish (p);
    return 0;
}
