#pragma once

// common/: what every folder leans on: the process's millisecond clock and its
// configuration lock (here), and the lock types clang's thread-safety analysis checks
// (ThreadSafety.h).

#include "common/ThreadSafety.h"

#include <cstdint>

/** What every instance in the process shares, besides the lamp's voice (LampVoice) and
    the settings file (AppSettings), which are objects of their own. */

/** The process-wide millisecond clock every stamp uses. It is 64 bits wide, so ages stay
    plain differences: there is no wrap to handle. */
std::int64_t nowMs() noexcept;

/** Serialises the lamp configuration between the message thread and hosts that save or
    restore the project on other threads. Timers only try it and skip a tick when it is busy;
    the audio thread never takes it. */
extern const GuardLock configLock;
