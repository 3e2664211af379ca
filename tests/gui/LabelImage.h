#pragma once

#include "window/TolvoLook.h"

#include <juce_graphics/juce_graphics.h>

namespace test
{
    /** Where the main page writes which signal drives the lamp, in window coordinates. */
    inline const juce::Rectangle<int> signalTextArea { 106, 140, 236, 26 };

    /** The window's small grey text alone: drawn the way the page draws its labels, on
        black, in a window-sized image. Pixel checks compare the real window with it. */
    inline juce::Image labelAlone (const juce::String& text, juce::Rectangle<int> area, juce::Justification justification)
    {
        juce::Image image (juce::Image::ARGB, 360, 268, true);
        juce::Graphics g (image);
        g.fillAll (TolvoLook::black);
        g.setColour (TolvoLook::grey3);
        TolvoLook::drawTracked (g, text, area, TolvoLook::mono (9.0f), 0.18f, justification);
        return image;
    }
}
