#pragma once

#include "window/PluginEditor.h"
#include "support/TestSupport.h"
#include "protocol/LampTimings.h"

namespace test
{
    /** Completes a send with an empty password field as the window's timer does: once the
        store has answered the read the send asked for, or, when it does not answer (a
        prompt standing), once the send has waited its limit. No send waiting: nothing. */
    inline void completeEmptySend (TolvoAudioProcessorEditor& ed)
    {
        if (! ed.processorRef.pendingSend.has_value())
            return;

        const auto ticket = ed.processorRef.pendingSend->readTicket;
        const bool answered = eventually ([ticket]
                                          {
                                              return test::keeper().hasRead (ticket);
                                          },
                                          std::chrono::milliseconds (500));

        const auto now = TolvoAudioProcessor::nowMs();
        const GuardLock::Held held (configLock);
        ed.finishPendingSend (answered ? now : now + LampTimings::pendingSendLimitMs);
    }
}
