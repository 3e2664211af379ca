#include "platform/GuardHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Not yet compiled or run: the project's machines are Linux (docs/developing.md#macos).

namespace
{
    constexpr const char* programName = "tolvo-lamp-guard";

    bool isProgram (const std::string& file)
    {
        struct stat s
        {
        };
        return ::stat (file.c_str(), &s) == 0 && S_ISREG (s.st_mode) && ::access (file.c_str(), X_OK) == 0;
    }

    bool closeOnExec (int fd)
    {
        return ::fcntl (fd, F_SETFD, ::fcntl (fd, F_GETFD) | FD_CLOEXEC) == 0;
    }
}

std::string GuardHelper::path()
{
    // The image that holds this code: the bundle's Contents/MacOS/<binary> for the Audio
    // Unit, the VST3 and the standalone app; the helper is in Contents/Helpers, where code
    // signing expects helper programs (a tool in Resources breaks the bundle's seal).
    Dl_info info {};

    if (::dladdr (reinterpret_cast<const void*> (&GuardHelper::path), &info) == 0 || info.dli_fname == nullptr)
        return {};

    const std::string binary = info.dli_fname;
    const auto slash = binary.rfind ('/');

    if (slash == std::string::npos)
        return {};

    const auto folder = binary.substr (0, slash);

    for (const auto& candidate : { folder + "/../Helpers/" + programName, folder + "/" + programName })
        if (isProgram (candidate))
            return candidate;

    return {};
}

bool GuardHelper::makeChannel (int ends[2])
{
    // No SOCK_CLOEXEC here: the flags follow at once (a fork in that instant on another of
    // the host's threads is the window POSIX leaves open; the spawn itself inherits nothing
    // it is not given, POSIX_SPAWN_CLOEXEC_DEFAULT).
    if (::socketpair (AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return false;

    const int on = 1;

    if (closeOnExec (ends[0]) && closeOnExec (ends[1])
        && ::setsockopt (ends[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof (on)) == 0
        && ::fcntl (ends[0], F_SETFL, ::fcntl (ends[0], F_GETFL) | O_NONBLOCK) == 0)
        return true;

    ::close (ends[0]);
    ::close (ends[1]);
    return false;
}

pid_t GuardHelper::spawn (const std::string& program, int guardEnd)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    if (::posix_spawn_file_actions_init (&actions) != 0)
        return -1;

    if (::posix_spawnattr_init (&attributes) != 0)
    {
        ::posix_spawn_file_actions_destroy (&actions);
        return -1;
    }

    sigset_t none, all;
    sigemptyset (&none);
    sigfillset (&all);

    // POSIX_SPAWN_CLOEXEC_DEFAULT: the child inherits only the descriptors the actions name.
    // POSIX_SPAWN_SETSID exists from macOS 10.15; before it, a process group of its own keeps
    // the terminal's signals away but not the session's hang-up (the guard ignores SIGHUP).
    short flags = POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
    if (__builtin_available(macOS 10.15, *))
        flags |= POSIX_SPAWN_SETSID;
    else
        flags |= POSIX_SPAWN_SETPGROUP;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
#endif

    const bool ready = ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0) == 0
        && ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0) == 0
        && ::posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0) == 0
        && ::posix_spawn_file_actions_adddup2 (&actions, guardEnd, 3) == 0
        && ::posix_spawnattr_setsigmask (&attributes, &none) == 0
        && ::posix_spawnattr_setsigdefault (&attributes, &all) == 0
        && ::posix_spawnattr_setpgroup (&attributes, 0) == 0
        && ::posix_spawnattr_setflags (&attributes, flags) == 0;

    pid_t pid = -1;
    char* argv[] = { const_cast<char*> (programName), nullptr };
    char* envp[] = { nullptr };

    // A sandboxed host (an App Sandbox without the right to start helpers) refuses here, or
    // kills the child after the spawn succeeded: the missing hello tells the owner.
    if (! ready || ::posix_spawn (&pid, program.c_str(), &actions, &attributes, argv, envp) != 0)
        pid = -1;

    ::posix_spawnattr_destroy (&attributes);
    ::posix_spawn_file_actions_destroy (&actions);
    return pid;
}

long GuardHelper::sendSome (int end, const char* data, std::size_t size)
{
    // SO_NOSIGPIPE on this end (makeChannel) stands for Linux's MSG_NOSIGNAL.
    const auto n = ::send (end, data, size, MSG_DONTWAIT);

    if (n >= 0)
        return (long) n;

    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}
