// Writes the main page's signal text exactly as the window draws it, cut to the area where
// the window draws it, as a binary PPM. The Ardour window test compares a screenshot of the
// plug-in window hosted by Ardour with these, one per text the page can show.
//
// usage: tolvo_signal_reference OUT.ppm [TEXT]     (no TEXT: the empty area)
//
// It draws only; nothing of the plug-in's processing, network or settings runs.

#include "LabelImage.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf (stderr, "usage: tolvo_signal_reference OUT.ppm [TEXT]\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    const auto area = test::signalTextArea;
    const auto image = test::labelAlone (argc == 3 ? juce::String::fromUTF8 (argv[2]) : juce::String(),
                                         area, juce::Justification::right);

    juce::MemoryOutputStream ppm;
    ppm << "P6\n"
        << area.getWidth() << " " << area.getHeight() << "\n255\n";

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            ppm.writeByte ((char) c.getRed());
            ppm.writeByte ((char) c.getGreen());
            ppm.writeByte ((char) c.getBlue());
        }

    if (! juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]).replaceWithData (ppm.getData(), ppm.getDataSize()))
    {
        std::fprintf (stderr, "tolvo_signal_reference: cannot write %s\n", argv[1]);
        return 1;
    }

    return 0;
}
