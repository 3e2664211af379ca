/*
 * Keeps the lamp's settings and the announced MQTT studios in a small file that is replaced whole.
 * StateSaver's callers leave the newest values in Shared and return; its thread waits as long as
 * WritePacer says, copies the values under the mutex and writes them with saveState() after
 * releasing it, so a slow disk does not hold up save(). Many changes in a row become one write.
 * Destroying the saver writes what is still pending.
 */
#include "StateFile.h"

#include "LampModel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
        // Creates each leading part in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 keeps
        // the leading slash from giving an empty part. A part that exists already is fine.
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

    // False means the file could not be opened, and lamp is then untouched. True says nothing
    // about the contents.
    bool loadState (const std::string& path, lampcore::LampState& lamp, std::set<int>* mqttStudios)
    {
        std::ifstream in (path, std::ios::binary);

        if (! in)
            return false;

        std::string text (maxStateFile, '\0');
        in.read (text.data(), (std::streamsize) text.size());
        // A file shorter than the buffer ends the read early; gcount() says how much of the text
        // is real.
        text.resize ((size_t) in.gcount());
        applySaved (lamp, text);

        if (mqttStudios != nullptr)
            *mqttStudios = savedMqttStudios (text);

        return true;
    }

    bool saveState (const std::string& path, const lampcore::LampState& lamp, const std::set<int>& mqttStudios)
    {
        const auto slash = path.rfind ('/');

        // For "/state" the slash is at 0 and for "state" there is none: neither has a folder to
        // make.
        if (path.empty() || (slash != std::string::npos && slash > 0 && ! makeFolders (path.substr (0, slash))))
            return false;

        // Stands beside the target so that rename() stays within one file system and swaps the
        // name in one step.
        const auto temporary = path + ".new";
        const int fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        if (fd < 0)
            return false;

        // The new file's bytes reach the disk before its name replaces the old one's, and the
        // folder's entry after: a power cut leaves the old settings or the new, never an empty file.
        const auto text = savedText (lamp, mqttStudios);
        const bool written = ::write (fd, text.data(), text.size()) == (ssize_t) text.size();
        const bool synced = written && ::fsync (fd) == 0;
        // Closed whether or not the write succeeded, so a failure does not leak the descriptor.
        const bool closed = ::close (fd) == 0;

        if (! synced || ! closed || std::rename (temporary.c_str(), path.c_str()) != 0)
        {
            ::unlink (temporary.c_str());
            return false;
        }

        // "state" gives ".", "/state" gives "/", and "/a/state" gives "/a".
        const auto folder = slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/")
                                                                                        : path.substr (0, slash);

        // The new file is already in place, so a folder that cannot be opened does not turn the
        // save into a failure.
        if (const int folderFd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0)
        {
            ::fsync (folderFd);
            ::close (folderFd);
        }

        return true;
    }

    //==============================================================================
    void WritePacer::changed (int64_t nowMs)
    {
        // Only the first change since the last write starts the clock; otherwise a steady stream
        // of changes would put the write off for ever.
        if (! firstChangeMs)
            firstChangeMs = nowMs;
    }

    std::optional<int64_t> WritePacer::dueAt() const
    {
        if (! firstChangeMs)
            return std::nullopt;

        // With settle 500 and gap 5000, a change at 10000 after a write at 8000 is due at 13000,
        // the later of 10500 and 13000. With no earlier write it is due at 10500.
        const auto settled = *firstChangeMs + settle;
        return lastWriteMs ? std::max (settled, *lastWriteMs + gap) : settled;
    }

    void WritePacer::written (int64_t nowMs)
    {
        firstChangeMs.reset();
        lastWriteMs = nowMs;
    }

    //==============================================================================
    struct StateSaver::Shared
    {
        std::mutex mutex;
        std::condition_variable wake, idle;
        lampcore::LampState lamp;
        std::set<int> mqttStudios;
        bool pending = false;   // lamp and mqttStudios wait to be written
        // True while the thread writes with the mutex released; pending is already false then, so
        // flush() has to check both.
        bool busy = false;
        bool stopping = false;
        bool hurry = false;   // flush(): no settling
        // Counts tries, failed ones included.
        std::atomic<int> writes { 0 };
        std::optional<WritePacer> pacer;
    };

    namespace
    {
        int64_t steadyMs()
        {
            using namespace std::chrono;
            return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
        }
    }

    StateSaver::StateSaver (std::string pathToUse, std::function<void (const std::string&)> onFailure, int settleMs, int gapMs)
        : path (std::move (pathToUse))
    {
        // The thread holds its own reference to the shared state and does not touch the StateSaver
        // object.
        auto state = std::make_shared<Shared>();
        state->pacer.emplace (settleMs, gapMs);
        shared = state;

        thread = std::thread ([state, target = path, onFailure = std::move (onFailure)]
                              {
                                  std::unique_lock<std::mutex> lock (state->mutex);

                                  for (;;)
                                  {
                                      state->wake.wait (lock, [&]
                                                        {
                                                            return state->stopping || state->pending;
                                                        });

                                      // Awake with nothing pending means stopping. Testing pending
                                      // rather than stopping lets a last change still be written.
                                      if (! state->pending)
                                          return;

                                      // A slider dragged on the plug-in sends many settings in a row: the last one
                                      // written once is worth as much as each of them written in turn.
                                      const auto due = state->pacer->dueAt().value_or (steadyMs());
                                      const auto waitMs = due - steadyMs();

                                      // A further save() wakes this wait, but the condition sends
                                      // it back to sleep; the newer values are picked up
                                      // afterwards. Only stopping or flush() cuts it short.
                                      if (waitMs > 0)
                                          state->wake.wait_for (lock, std::chrono::milliseconds (waitMs), [&]
                                                                {
                                                                    return state->stopping || state->hurry;
                                                                });

                                      const auto latest = state->lamp;
                                      const auto studios = state->mqttStudios;
                                      // Cleared before the mutex is released, so a save() during
                                      // the write sets it again and gets a round of its own.
                                      state->pending = false;
                                      state->pacer->written (steadyMs());
                                      state->busy = true;
                                      lock.unlock();

                                      const bool saved = saveState (target, latest, studios);
                                      ++state->writes;

                                      // Called on this thread without the mutex. A failed write is
                                      // not tried again until the next change. onFailure must not
                                      // call flush(), which would wait for busy to end.
                                      if (! saved && onFailure)
                                          onFailure (target);

                                      lock.lock();
                                      state->busy = false;
                                      state->idle.notify_all();
                                  }
                              });
    }

    StateSaver::~StateSaver()
    {
        {
            std::lock_guard<std::mutex> lock (shared->mutex);
            // Set under the mutex, so the thread cannot miss it between testing its condition and
            // going to sleep.
            shared->stopping = true;
            shared->wake.notify_all();
        }

        // Whatever was still waiting is written before the thread ends.
        if (thread.joinable())
            thread.join();
    }

    void StateSaver::save (const lampcore::LampState& lamp)
    {
        std::lock_guard<std::mutex> lock (shared->mutex);
        shared->lamp = lamp;
        shared->pending = true;
        shared->pacer->changed (steadyMs());
        shared->wake.notify_all();
    }

    // Takes the values as already on disk: nothing becomes pending. Without this, a later
    // saveMqttStudios() would write a default lamp state and compare with an empty set.
    void StateSaver::known (const lampcore::LampState& lamp, const std::set<int>& mqttStudios)
    {
        std::lock_guard<std::mutex> lock (shared->mutex);
        shared->lamp = lamp;
        shared->mqttStudios = mqttStudios;
    }

    void StateSaver::saveMqttStudios (const std::set<int>& studios)
    {
        std::lock_guard<std::mutex> lock (shared->mutex);

        if (studios == shared->mqttStudios)
            return;

        shared->mqttStudios = studios;
        shared->pending = true;
        shared->pacer->changed (steadyMs());
        shared->wake.notify_all();
    }

    void StateSaver::flush()
    {
        std::unique_lock<std::mutex> lock (shared->mutex);
        // Cuts short a settling wait already under way; it is set back under the same mutex once
        // nothing is pending or being written.
        shared->hurry = true;
        shared->wake.notify_all();
        shared->idle.wait (lock, [this]
                           {
                               return ! shared->pending && ! shared->busy;
                           });
        shared->hurry = false;
    }

    int StateSaver::writes() const
    {
        return shared->writes;
    }

}   // namespace tolvolamp
