#pragma once

/** Keeps the binary holding the plug-in's code loaded until the process ends, even when the
    host unloads it, so that a thread of ours still running (Farewell.h) never finds its code
    gone. One file per platform. */
namespace LibraryPin
{
    /** True once the binary is pinned (idempotent). */
    bool pinForProcess() noexcept;
}
