#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

/** Where the lamp guard program is and how it is started: what differs per platform (one
    file each). The guard ships with the binary that holds this code: inside each plug-in
    bundle, beside (or, installed, near) the standalone program; it is found from that
    binary's own path, never from the PATH or the environment. */
namespace GuardHelper
{
    /** The guard program for this binary; empty when none is there. */
    std::string path();

    /** A stream socket pair for the channel: [0] the plug-in's end (close-on-exec,
        non-blocking, never raising SIGPIPE), [1] the guard's (close-on-exec until it is
        given to the guard). False when there is none to be had. */
    bool makeChannel (int ends[2]);

    /** Starts the program with posix_spawn: no shell, an empty environment, its standard
        streams on /dev/null, `guardEnd` as its descriptor 3 and no other descriptor of the
        host, default signal handling, in a session of its own (a signal to the host's
        process group, a terminal's Ctrl-C, does not reach it). The process id, or -1. */
    pid_t spawn (const std::string& program, int guardEnd);

    /** Writes what it can of the bytes at once, never blocking and never raising SIGPIPE;
        how many left, 0 when none could, -1 when the other end is gone. */
    long sendSome (int end, const char* data, std::size_t size);
}
