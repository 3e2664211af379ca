#include "StateFile.h"

#include "LampModel.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvolamp
{

namespace
{
    bool makeFolders (const std::string& folder)
    {
        for (size_t at = 1; at <= folder.size(); ++at)
        {
            if (at == folder.size() || folder[at] == '/')
            {
                const auto part = folder.substr (0, at);

                if (mkdir (part.c_str(), 0700) != 0 && errno != EEXIST)
                    return false;
            }
        }

        return true;
    }

    constexpr size_t maxStateFile = 4096;   // three short lines; anything bigger is not ours
}

bool loadState (const std::string& path, lampsim::LampState& lamp)
{
    std::ifstream in (path, std::ios::binary);

    if (! in)
        return false;

    std::string text (maxStateFile, '\0');
    in.read (text.data(), (std::streamsize) text.size());
    text.resize ((size_t) in.gcount());
    applySaved (lamp, text);
    return true;
}

bool saveState (const std::string& path, const lampsim::LampState& lamp)
{
    const auto slash = path.rfind ('/');

    if (path.empty() || (slash != std::string::npos && slash > 0 && ! makeFolders (path.substr (0, slash))))
        return false;

    const auto temporary = path + ".new";
    const int fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    if (fd < 0)
        return false;

    const auto text = savedText (lamp);
    const bool written = ::write (fd, text.data(), text.size()) == (ssize_t) text.size();
    const bool closed = ::close (fd) == 0;

    if (! written || ! closed || std::rename (temporary.c_str(), path.c_str()) != 0)
    {
        ::unlink (temporary.c_str());
        return false;
    }

    return true;
}

} // namespace tolvolamp
