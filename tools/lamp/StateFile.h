#pragma once

#include "LampLogic.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace tolvolamp
{

    // Reads the saved studio, brightness and mode into lamp (and the studios MQTT announced,
    // when asked); false when there is no file yet.
    bool loadState (const std::string& path, lampcore::LampState& lamp, std::set<int>* mqttStudios = nullptr);

    // Replaces the file in one step (a crash leaves the old or the new file, never half of one),
    // creating its folder, readable by the user only; the file and the folder's entry are
    // synced to the disk before it returns.
    bool saveState (const std::string& path, const lampcore::LampState& lamp, const std::set<int>& mqttStudios = {});

    // When settings may be written: settleMs after the first change of a burst, and never sooner
    // than gapMs after the last write, so a flood of setting changes from the network costs one
    // synced write every few seconds, not several a second. Takes the time, so tests drive it.
    class WritePacer
    {
    public:
        WritePacer (int settleMs, int gapMs) : settle (settleMs), gap (gapMs) {}

        void changed (int64_t nowMs);           // settings wait to be written
        std::optional<int64_t> dueAt() const;   // when the waiting settings may be written; none when nothing waits
        void written (int64_t nowMs);           // a write has just started on what waited

    private:
        const int settle, gap;
        std::optional<int64_t> firstChangeMs;
        std::optional<int64_t> lastWriteMs;
    };

    // Saves the lamp's settings on a thread of its own, so the lamp's UDP thread never waits for
    // a disk. Settings that come while one is waiting or being written replace it: only the
    // latest is written, as WritePacer allows. Whatever is waiting when the saver ends is
    // written before it does.
    class StateSaver
    {
    public:
        static constexpr int defaultGapMs = 3000;

        StateSaver (std::string path, std::function<void (const std::string& path)> onFailure, int settleMs = 250, int gapMs = defaultGapMs);
        ~StateSaver();

        StateSaver (const StateSaver&) = delete;
        StateSaver& operator= (const StateSaver&) = delete;

        // What the file holds now, without writing it: what later saves of either part complete.
        void known (const lampcore::LampState& lamp, const std::set<int>& mqttStudios);

        void save (const lampcore::LampState& lamp);           // returns at once
        void saveMqttStudios (const std::set<int>& studios);   // the same; nothing when they did not change
        void flush();                                          // writes what waits now, and returns once it is written
        int writes() const;                                    // files written (or tried) so far

    private:
        struct Shared;
        std::shared_ptr<Shared> shared;
        std::string path;
        std::thread thread;
    };

}   // namespace tolvolamp
