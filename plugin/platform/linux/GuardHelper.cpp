#include "platform/GuardHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace
{
    constexpr const char* programName = "tolvo-lamp-guard";

    // The file that holds this code: the plug-in's shared object, or the executable (the
    // standalone program, the tests), which the link map names with an empty string.
    std::string ownBinary()
    {
        Dl_info info {};
        link_map* map = nullptr;

        if (::dladdr1 (reinterpret_cast<const void*> (&GuardHelper::path), &info, reinterpret_cast<void**> (&map), RTLD_DL_LINKMAP) != 0
            && map != nullptr && map->l_name != nullptr && map->l_name[0] == '/')
            return map->l_name;

        char buffer[PATH_MAX];
        const auto n = ::readlink ("/proc/self/exe", buffer, sizeof (buffer) - 1);
        return n > 0 ? std::string (buffer, (std::size_t) n) : std::string();
    }

    bool isProgram (const std::string& file)
    {
        struct stat s
        {
        };
        return ::stat (file.c_str(), &s) == 0 && S_ISREG (s.st_mode) && ::access (file.c_str(), X_OK) == 0;
    }
}

std::string GuardHelper::path()
{
    const auto binary = ownBinary();
    const auto slash = binary.rfind ('/');

    if (slash == std::string::npos)
        return {};

    const auto folder = binary.substr (0, slash);

    // The VST3's Contents/Resources (its binary is in Contents/x86_64-linux); beside the
    // binary (the LV2 bundle's root, the standalone program as built); the package's
    // libexec folder for the installed standalone program.
    for (const auto& candidate : { folder + "/../Resources/" + programName,
                                   folder + "/" + programName,
                                   folder + "/../libexec/tolvo-recording-light/" + programName })
        if (isProgram (candidate))
            return candidate;

    return {};
}

bool GuardHelper::makeChannel (int ends[2])
{
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;

    // posix_spawn's dup2 onto 3 must be a real copy (it clears close-on-exec only then).
    if (ends[1] == 3)
    {
        const int moved = ::fcntl (ends[1], F_DUPFD_CLOEXEC, 4);
        ::close (ends[1]);
        ends[1] = moved;
    }

    if (ends[1] < 0 || ::fcntl (ends[0], F_SETFL, ::fcntl (ends[0], F_GETFL) | O_NONBLOCK) != 0)
    {
        ::close (ends[0]);

        if (ends[1] >= 0)
            ::close (ends[1]);

        return false;
    }

    return true;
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
    ::sigemptyset (&none);
    ::sigfillset (&all);

    // Close-on-exec alone would leave the host's descriptors that lack the flag: every one
    // from 4 up is closed in the child.
    const bool ready = ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0) == 0
        && ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0) == 0
        && ::posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0) == 0
        && ::posix_spawn_file_actions_adddup2 (&actions, guardEnd, 3) == 0
        && ::posix_spawn_file_actions_addclosefrom_np (&actions, 4) == 0
        && ::posix_spawnattr_setsigmask (&attributes, &none) == 0
        && ::posix_spawnattr_setsigdefault (&attributes, &all) == 0
        && ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;

    pid_t pid = -1;
    char* argv[] = { const_cast<char*> (programName), nullptr };
    char* envp[] = { nullptr };

    if (! ready || ::posix_spawn (&pid, program.c_str(), &actions, &attributes, argv, envp) != 0)
        pid = -1;

    ::posix_spawnattr_destroy (&attributes);
    ::posix_spawn_file_actions_destroy (&actions);
    return pid;
}

long GuardHelper::sendSome (int end, const char* data, std::size_t size)
{
    const auto n = ::send (end, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);

    if (n >= 0)
        return (long) n;

    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}
