#include "PluginProcessor.h"

namespace
{
    // The transport is believed only while the audio thread is running.
    constexpr std::int64_t audioAliveMs = 1499;
    // A block that counted as recording keeps the lamp at REC this long.
    constexpr std::int64_t recordingHoldMs = 400;
    // 5 s at the 100 ms tick: a lamp that missed a datagram or restarted catches up.
    constexpr int resendPeriodTicks = 50;
}

void TolvoAudioProcessor::driveLamp (std::int64_t now)
{
    if (manualParam != nullptr)
        manualOn.store (manualParam->get());

    auto candidate = LampState::Off;
    const auto blockMs = lastBlockMs.load();
    const bool audioAlive = blockMs != 0 && now - blockMs <= audioAliveMs;

    if (! audioAlive)
    {
        playActive.store (false);
        recActive.store (false);
    }
    else
    {
        const bool playing = hostPlaying.load();
        playActive.store (playing);
        candidate = playing ? LampState::Play : LampState::Off;

        const auto recMs = lastRecMs.load();
        const bool recording = recMs != 0 && now - recMs < recordingHoldMs;
        recActive.store (recording);

        if (recording)
            candidate = LampState::Rec;
    }

    if (manualOn.load())
    {
        if (manualLatched == 0)
        {
            manualLatched = 1;
            sendLampState (LampState::Rec);
        }
    }
    else if (manualLatched == 1)
    {
        // Releasing the switch always tells the lamp where the transport is, and waits
        // for the next tick before counting towards a resend.
        manualLatched = 0;
        lastTransportState = candidate;
        sendLampState (candidate);
        return;
    }
    else if (candidate != lastTransportState)
    {
        sendLampState (candidate);
        lastTransportState = candidate;
    }

    if (espIp.isNotEmpty())
    {
        if (resendTicks++ >= resendPeriodTicks - 1)
        {
            resendTicks = 0;
            sendLampState (lastSentState);
        }
    }
}
