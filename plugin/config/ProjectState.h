#pragma once

#include "config/LampConfig.h"

/** The lamp configuration as the host project keeps it: one XML block in the framework's
    binary wrapping. The password is never written there. */

void writeProjectState (const LampConfig& config, juce::MemoryBlock& destData) TOLVO_REQUIRES (configLock);

/** Takes what a project's block holds; a block that cannot be read safely changes nothing.
    An address that is no lamp's is left out, and config.addressRefusal says so. An old
    project's password is never taken once this machine's network was reset (networkWasReset). */
void readProjectState (LampConfig& config, const void* data, int sizeInBytes, bool networkWasReset) TOLVO_REQUIRES (configLock);
