#pragma once

#include "LampLogic.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tolvolamp
{

    // Reads the saved studio, brightness and mode into lamp; false when there is no file yet.
    bool loadState (const std::string& path, lampcore::LampState& lamp);

    // Replaces the file in one step (a crash leaves the old or the new file, never half of one),
    // creating its folder, readable by the user only; the file and the folder's entry are
    // synced to the disk before it returns.
    bool saveState (const std::string& path, const lampcore::LampState& lamp);

    // Saves the lamp's settings on a thread of its own, so the lamp's UDP thread never waits for
    // a disk. Settings that come while one is waiting or being written replace it: only the
    // latest is written, settleMs after the first of a burst. Whatever is waiting when the
    // saver ends is written before it does.
    class StateSaver
    {
    public:
        StateSaver (std::string path, std::function<void (const std::string& path)> onFailure, int settleMs = 250);
        ~StateSaver();

        StateSaver (const StateSaver&) = delete;
        StateSaver& operator= (const StateSaver&) = delete;

        void save (const lampcore::LampState& lamp);   // returns at once
        void flush();                                  // writes what waits now, and returns once it is written
        int writes() const;                            // files written (or tried) so far

    private:
        struct Shared;
        std::shared_ptr<Shared> shared;
        std::string path;
        std::thread thread;
    };

}   // namespace tolvolamp
