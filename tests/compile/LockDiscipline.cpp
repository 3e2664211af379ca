// Compiled, never run: each PROBE touches a guarded part of the processor one way. The
// script beside it builds every probe with clang's thread-safety analysis as an error and
// checks that exactly the probes without their lock are refused.
#include "window/PluginEditor.h"
#include "processor/PluginProcessor.h"

void probe (TolvoAudioProcessor& p, TolvoAudioProcessorEditor& ed)
{
#if PROBE == 0   // each part reached the way the code must: compiles
    {
        const GuardLock::Held held (configLock);
        p.config.espIp = "192.168.4.7";
        p.link.sendTo (p.config.setupIp, p.config.setupPort, "PING");
        p.link.supervisor.restart (0);
        p.drive.lastSentState = TolvoAudioProcessor::LampState::Off;
        p.settings->saveConfig (p.config);
        const GuardLock::Held ui (p.board.uiLock);   // taken after configLock
        p.board.espIp = p.config.espIp;
    }
    p.board.show ("text");

    messageThread.isHere();   // as a control's handler says it runs there
    ed.resetArmed = true;
    p.transport.lastBlockMs.store (1);
    p.config.brightness.store (50);

    if (configLock.tryEnter())
    {
        const GuardLock::Adopted held (configLock);
        p.tick (0);
    }
#elif PROBE == 1    // the configuration without its lock
    p.config.espIp = "192.168.4.7";
#elif PROBE == 2    // the window's text without uiLock
    p.board.statusText = "text";
#elif PROBE == 3    // the link's socket without configLock
    p.link.sendTo ("192.168.4.7", 4212, "PING");
#elif PROBE == 4    // a tick without configLock
    p.tick (0);
#elif PROBE == 5    // the driver's state without configLock
    p.drive.lastSentState = TolvoAudioProcessor::LampState::Rec;
#elif PROBE == 6    // the lock given back in the wrong place
    {
        const GuardLock::Held held (configLock);
    }
    p.config.setupPort = 1;
#elif PROBE == 7    // the configuration copied into the settings without configLock
    p.settings->saveConfig (p.config);
#elif PROBE == 8    // the window's lock taken before configLock: the order is configLock first
    {
        const GuardLock::Held ui (p.board.uiLock);
        const GuardLock::Held held (configLock);
        p.config.setupPort = 1;
    }
#elif PROBE == 9    // the window's own state off the message thread
    ed.resetArmed = true;
#elif PROBE == 14   // the link's supervisor without configLock
    p.link.supervisor.mustIdentifyAgain();
#endif
}
