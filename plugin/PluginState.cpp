#include "PluginProcessor.h"
#include "ConfigLimits.h"

void TolvoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock sl (configLock());

    juce::ValueTree state ("TolvoState");
    state.setProperty ("ip", espIp, nullptr);
    state.setProperty ("port", espPort, nullptr);
    state.setProperty ("wifiSsid", wifiSsid, nullptr);
    state.setProperty ("setupIp", setupIp, nullptr);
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

    if (auto xml = getXmlFromBinary (data, sizeInBytes))
    {
        const auto state = juce::ValueTree::fromXml (*xml);

        if (state.isValid())
        {
            const auto text = [&state] (const char* name) { return state[name].toString(); };
            const auto number = [&state] (const char* name) { return state[name].toString().getIntValue(); };

            if (state.hasProperty ("ip"))         espIp = text ("ip");
            if (state.hasProperty ("port"))       espPort = number ("port");
            if (state.hasProperty ("wifiSsid"))   wifiSsid = text ("wifiSsid");
            if (state.hasProperty ("wifiPass"))   wifiPass = text ("wifiPass");
            if (state.hasProperty ("setupIp"))    setupIp = text ("setupIp");
            if (state.hasProperty ("setupPort"))  setupPort = number ("setupPort");
            if (state.hasProperty ("brightness")) brightness.store (ConfigLimits::brightness (number ("brightness")));
            if (state.hasProperty ("studio"))     studio.store (ConfigLimits::studio (number ("studio")));
            if (state.hasProperty ("lampMode"))   lampMode.store (ConfigLimits::lampMode (number ("lampMode")));
        }
    }

    if (espIp.isNotEmpty())
        saveToDisk();
    else
        loadFromDisk();

    searchStartMs = nowMs();
    lastSeenMs.store (0);
    espOnline.store (false);
    notFoundShown = false;

    if (espIp.isNotEmpty())
        statusText = StatusTexts::searching();
}
