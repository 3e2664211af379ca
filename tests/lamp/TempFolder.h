#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace lamptest
{
    /** A folder of the test's own inside the throw-away HOME, removed with everything in it. */
    struct TempFolder
    {
        TempFolder()
        {
            std::string pattern = std::string (std::getenv ("HOME")) + "/lamp-XXXXXX";
            path = mkdtemp (pattern.data());
        }

        ~TempFolder()
        {
            std::error_code ignored;
            std::filesystem::remove_all (path, ignored);
        }

        TempFolder (const TempFolder&) = delete;
        TempFolder& operator= (const TempFolder&) = delete;

        std::string path;
    };
}
