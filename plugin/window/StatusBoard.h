#pragma once

#include "common/ProcessWide.h"
#include "window/StatusTexts.h"
#include "common/ThreadSafety.h"

#include <cstdint>

/** What the window shows of the link, written by the timer's tick, the project save and restore calls and
    the window's own handlers, read by the window: all under uiLock, which is only ever
    held for a copy. Taken after configLock when both are held, never before it. */
struct StatusBoard
{
    GuardLock uiLock TOLVO_ACQUIRED_AFTER (configLock);

    juce::String statusText TOLVO_GUARDED_BY (uiLock) { StatusTexts::setupHint() };
    juce::String espIp TOLVO_GUARDED_BY (uiLock);   // the lamp's address as last ticked
    int lampCount TOLVO_GUARDED_BY (uiLock) = 0;    // lamps driven, shown when more than one

    // The serials of the last password-store report and settings-file notice shown here,
    // so each is news once per instance.
    std::uint64_t passwordReportSeen TOLVO_GUARDED_BY (uiLock) = 0;
    std::uint64_t settingsNoticeSeen TOLVO_GUARDED_BY (uiLock) = 0;

    // The voice's lamp guard could not start: said once per instance.
    bool guardNoticeShown TOLVO_GUARDED_BY (uiLock) = false;

    void show (const juce::String& text) TOLVO_EXCLUDES (uiLock)
    {
        const GuardLock::Held held (uiLock);
        statusText = text;
    }

    juce::String status() const TOLVO_EXCLUDES (uiLock)
    {
        const GuardLock::Held held (uiLock);
        return statusText;
    }
};
