#pragma once

// isolation/: the check every program that can make the plug-in or a lamp send runs first
// (tests, fuzz targets, benchmarks, demo host, lamp simulator). It passes only in a network
// namespace not the machine's own, with loopback alone, a HOME not the real user's and the
// private D-Bus session scripts/isolated started (or none), so no packet, settings file or
// keyring of the real machine is in reach. It reads what the process can see for itself,
// never a variable that says "trust me"; anything unreadable is a refusal.
// scripts/isolation.sh is the same check for the shell scripts.

#if defined(__linux__)
 #include <fcntl.h>
 #include <ifaddrs.h>
 #include <linux/nsfs.h>
 #include <net/if.h>
 #include <pwd.h>
 #include <sys/ioctl.h>
 #include <sys/stat.h>
 #include <unistd.h>

 #include <cerrno>
 #include <climits>
 #include <cstdio>
 #include <cstdlib>
 #include <fstream>
 #include <optional>
 #include <set>
 #include <sstream>
 #include <string>
 #include <vector>

namespace isolation
{
    /** Beside the bus socket; scripts/isolated writes "netns <namespace>" and "bus <address>". */
    constexpr const char* markerName = ".tolvo-isolated";

    /** The kernel's fixed inode number of the first user namespace (PROC_USER_INIT_INO). */
    constexpr unsigned long initialUserNamespace = 0xEFFFFFFDul;

    struct Home
    {
        std::string user, folder;   // folder resolved
    };

    /** What the process can see; refusal() judges it. */
    struct Facts
    {
        std::string ownNamespace;         // "net:[…]", empty when unreadable
        std::string referenceNamespace;   // the machine's, empty when unreadable
        std::string referenceName;        // whose namespace that is
        bool ownedByChildUserNamespace = false;

        bool interfacesReadable = false;
        std::vector<std::string> otherInterfaces;

        std::string home;           // as set
        std::string homeResolved;   // empty when it does not exist
        bool realHomesKnown = false;
        std::vector<Home> realHomes;

        std::optional<std::string> busAddress;
        bool busSocketExists = false;
        std::optional<std::string> marker;   // its text, when a safe marker sits beside the socket
        std::string markerPath;
    };

    namespace detail
    {
        inline std::string readLink (const std::string& path)
        {
            char buffer[PATH_MAX];
            const auto n = ::readlink (path.c_str(), buffer, sizeof (buffer) - 1);
            return n > 0 ? std::string (buffer, (size_t) n) : std::string();
        }

        inline std::string resolved (const std::string& path)
        {
            char buffer[PATH_MAX];
            return ::realpath (path.c_str(), buffer) != nullptr ? std::string (buffer) : std::string();
        }

        inline std::string readFile (const std::string& path)
        {
            std::ifstream in (path);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }

        // kthreadd (PID 2 with the kernel-thread flag) lives in the first namespaces for ever.
        inline bool isKernelThreadDaemon (const std::string& stat)
        {
            const auto close = stat.rfind (')');

            if (stat.rfind ("2 (", 0) != 0 || close == std::string::npos)
                return false;

            std::istringstream fields (stat.substr (close + 1));
            std::string state, ppid, pgrp, session, tty, tpgid;
            unsigned long flags = 0;
            fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
            return ! fields.fail() && ppid == "0" && (flags & 0x00200000ul) != 0;   // PF_KTHREAD
        }

        inline bool ownedByChildUserNamespace()
        {
            const int net = ::open ("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

            if (net < 0)
                return false;

            const int user = ::ioctl (net, NS_GET_USERNS);
            ::close (net);

            if (user < 0)
                return false;

            struct stat info
            {
            };
            const bool known = ::fstat (user, &info) == 0;
            ::close (user);
            return known && (unsigned long) info.st_ino != initialUserNamespace;
        }

        inline void addHome (Facts& facts, uid_t uid)
        {
            if (const auto* pw = ::getpwuid (uid); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != 0)
            {
                auto folder = resolved (pw->pw_dir);
                facts.realHomes.push_back ({ pw->pw_name, folder.empty() ? std::string (pw->pw_dir) : folder });
            }
        }

        // The users outside a user namespace that this one stands for.
        inline std::vector<uid_t> outsideUsers()
        {
            std::vector<uid_t> result;
            std::istringstream map (readFile ("/proc/self/uid_map"));
            unsigned long inside = 0, outside = 0, count = 0;
            const auto uid = (unsigned long) ::getuid();

            while (map >> inside >> outside >> count)
                if (uid >= inside && uid - inside < count)
                    result.push_back ((uid_t) (outside + (uid - inside)));

            return result;
        }
    }

    inline Facts readFacts()
    {
        Facts facts;

        facts.ownNamespace = detail::readLink ("/proc/self/ns/net");
        facts.referenceNamespace = detail::readLink ("/proc/1/ns/net");
        facts.referenceName = "PID 1";

        if (facts.referenceNamespace.empty() && detail::isKernelThreadDaemon (detail::readFile ("/proc/2/stat")))
        {
            facts.referenceNamespace = detail::readLink ("/proc/2/ns/net");
            facts.referenceName = "the kernel thread kthreadd";
        }

        facts.ownedByChildUserNamespace = detail::ownedByChildUserNamespace();

        if (ifaddrs* list = nullptr; ::getifaddrs (&list) == 0)
        {
            facts.interfacesReadable = true;
            std::set<std::string> others;

            for (auto* a = list; a != nullptr; a = a->ifa_next)
                if ((a->ifa_flags & IFF_LOOPBACK) == 0)
                    others.insert (a->ifa_name);

            facts.otherInterfaces.assign (others.begin(), others.end());
            ::freeifaddrs (list);
        }

        if (const char* home = std::getenv ("HOME"))
        {
            facts.home = home;
            facts.homeResolved = facts.home.empty() ? std::string() : detail::resolved (home);
        }

        std::set<uid_t> users { ::getuid(), ::geteuid() };

        for (auto uid : detail::outsideUsers())
            users.insert (uid);

        std::istringstream login (detail::readFile ("/proc/self/loginuid"));

        if (unsigned long uid = 0; login >> uid && uid != 4294967295ul)
            users.insert ((uid_t) uid);

        if (const char* sudo = std::getenv ("SUDO_UID"); sudo != nullptr && *sudo != 0)
            users.insert ((uid_t) std::strtoul (sudo, nullptr, 10));

        for (auto uid : users)
            detail::addHome (facts, uid);

        facts.realHomesKnown = ::getpwuid (::getuid()) != nullptr;

        if (const char* bus = std::getenv ("DBUS_SESSION_BUS_ADDRESS"))
        {
            facts.busAddress = std::string (bus);
            const std::string prefix = "unix:path=";

            if (facts.busAddress->rfind (prefix, 0) == 0 && facts.busAddress->find (';') == std::string::npos)
            {
                const auto path = facts.busAddress->substr (prefix.size(), facts.busAddress->find (',') - prefix.size());
                struct stat info
                {
                };
                facts.busSocketExists = ::lstat (path.c_str(), &info) == 0 || errno != ENOENT;
                facts.markerPath = path.substr (0, path.rfind ('/') + 1) + markerName;

                if (::lstat (facts.markerPath.c_str(), &info) == 0 && S_ISREG (info.st_mode)
                    && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0)
                    facts.marker = detail::readFile (facts.markerPath);
            }
        }

        return facts;
    }

    /** Why this process must not run here, or nothing when it may. */
    inline std::optional<std::string> refusal (const Facts& f)
    {
        std::vector<std::string> reasons;

        if (f.ownNamespace.empty())
            reasons.push_back ("its network namespace cannot be read (/proc/self/ns/net)");
        else if (! f.referenceNamespace.empty())
        {
            if (f.referenceNamespace == f.ownNamespace)
                reasons.push_back ("it runs in the machine's own network namespace (" + f.ownNamespace + ", that of "
                                   + f.referenceName + ")");
        }
        else if (! f.ownedByChildUserNamespace)
            reasons.push_back ("it cannot tell its network namespace from the machine's: PID 1's cannot be read "
                               "and this one was not made inside a user namespace");

        if (! f.interfacesReadable)
            reasons.push_back ("the network interfaces cannot be listed");
        else if (! f.otherInterfaces.empty())
        {
            std::string names;

            for (const auto& n : f.otherInterfaces)
                names += (names.empty() ? "" : ", ") + n;

            reasons.push_back ("network interface(s) " + names + " besides loopback");
        }

        if (f.home.empty())
            reasons.push_back ("HOME is not set");
        else if (f.homeResolved.empty())
            reasons.push_back ("HOME " + f.home + " does not exist");
        else if (! f.realHomesKnown)
            reasons.push_back ("the user's own home folder is unknown, so HOME cannot be told apart from it");
        else
            for (const auto& h : f.realHomes)
                if (h.folder == f.homeResolved)
                {
                    reasons.push_back ("HOME " + f.home + " is the home folder of user " + h.user
                                       + " (the real settings file lives there)");
                    break;
                }

        if (! f.busAddress)
            reasons.push_back ("DBUS_SESSION_BUS_ADDRESS is not set, so the desktop's own session bus (and its keyring) "
                               "would be found");
        else if (f.markerPath.empty())
            reasons.push_back ("the D-Bus session " + *f.busAddress + " is not the private one scripts/isolated starts");
        else if (f.busSocketExists)
        {
            const auto expected = "netns " + f.ownNamespace + "\nbus " + *f.busAddress + "\n";

            if (! f.marker)
                reasons.push_back ("the D-Bus session " + *f.busAddress + " is not the private one scripts/isolated "
                                                                          "starts (no marker "
                                   + f.markerPath + ")");
            else if (*f.marker != expected)
                reasons.push_back ("the D-Bus session " + *f.busAddress + " is not the one scripts/isolated started "
                                                                          "in this namespace (its marker names another)");
        }

        if (reasons.empty())
            return std::nullopt;

        std::string text;

        for (const auto& r : reasons)
            text += (text.empty() ? "" : "; ") + r;

        return text;
    }

    inline std::optional<std::string> check() { return refusal (readFacts()); }

    /** Ends the program with a message naming the way in, unless it runs isolated. */
    inline void require (const char* program)
    {
        if (const auto why = check())
        {
            std::fprintf (stderr, "%s: refusing to run: %s.\n"
                                  "%s can make the plug-in or a lamp send, and reads the user's settings and keyring: "
                                  "run it inside a private network namespace with\n    bash scripts/isolated <command>\n",
                          program, why->c_str(), program);
            std::exit (2);
        }
    }
}
#else
 #include <cstdio>
 #include <cstdlib>
 #include <optional>
 #include <string>

// Only Linux has the private network namespaces the guard relies on: elsewhere nothing
// counts as isolated, so a guarded program keeps to loopback or refuses.
namespace isolation
{
    inline std::optional<std::string> check() { return std::string ("this system has no private network namespaces"); }

    inline void require (const char* program)
    {
        std::fprintf (stderr, "%s: refusing to run: %s.\n", program, check()->c_str());
        std::exit (2);
    }
}
#endif
