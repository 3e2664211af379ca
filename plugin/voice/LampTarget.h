#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** One state port of one lamp: what the lamp listens on for one studio. Wishes are combined
    per port, so two targets that reach the same port never send it different states. */
struct LampPort
{
    juce::String address;
    int port = 0;

    bool operator<(const LampPort& other) const;
    bool operator== (const LampPort& other) const { return address == other.address && port == other.port; }
};

/** Which lamp a wish is for: an address and the state port of its studio, or all five
    state ports when the studio is "all studios". Instances that name the same target
    share one voice to that lamp. */
struct LampTarget
{
    juce::String address;
    int port = 0;
    bool allStudios = false;

    /** A target that can be sent to: a lamp's IPv4 address, and a port for one studio unless all. */
    bool isUsable() const;

    /** The state ports the target reaches: its studio's, or all five. */
    std::vector<LampPort> ports() const;

    bool operator<(const LampTarget& other) const;
    bool operator== (const LampTarget& other) const;
};
