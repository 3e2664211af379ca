#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace bench
{
    /** A host whose transport is rolling and recording. */
    struct RecordingPlayHead : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (true);
            info.setIsRecording (true);
            return info;
        }
    };
}
