#include "LampNode.h"
#include "LampStation.h"
#include "UdpHelpers.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace tolvolamp
{
    using namespace lampcore;

    namespace
    {
        constexpr int maxPerSocketPerRound = 64;   // a flood on one port cannot starve the others or the tick
        constexpr int tickMs = 100;

        LampStation::Reading reading()
        {
            LampStation::Reading r;
            r.readsPerSocket = maxPerSocketPerRound;
            r.roundMs = tickMs;
            return r;
        }
    }

    //==============================================================================
    struct LampNode::Impl : LampStation::Owner
    {
        Impl (LampNode& ownerToUse, const NodeOptions& options, Board& boardToUse)
            : owner (ownerToUse), board (boardToUse), station (options, reading(), *this)
        {
            model.allStudios = options.allStudios;
            model.lamp = initialState (options);
        }

        ~Impl() override
        {
            station.stop();
        }

        LampNode& owner;
        Board& board;

        mutable std::mutex modelMutex;   // the lamp's thread writes; lamp() reads a copy
        Model model;
        std::string error;

        // Last: it goes first, with its thread, while everything handle() touches is still here.
        LampStation station;

        void handle (Datagram& d) override
        {
            Outcome outcome;
            LampState settings;
            Heard heard;
            heard.localPort = d.localPort;
            heard.from = udp::toString (d.from);
            heard.light = lightFor (d.text);
            heard.shown = describe (d.text, false);

            {
                std::lock_guard<std::mutex> lock (modelMutex);
                const int studioBefore = model.lamp.studio;
                const auto lightsBefore = model.lights;
                outcome = receive (model, d.text, d.localPort, station.configPort(), steadyMs());

                // A studio move is answered only once the new state port listens. When it cannot
                // be bound the lamp stays where it was and says nothing: the plug-in's "STUDIO:OK"
                // must never stand for a lamp that hears no studio at all.
                heard.note = station.follow (model.lamp, studioBefore);

                if (! heard.note.empty())
                {
                    outcome.reply.reset();
                    outcome.settingsChanged = false;   // only a studio move changes the studio
                    model.lights = lightsBefore;       // and the lamp still shows what it heard there
                }

                heard.studio = studioBefore;
                heard.backToSetup = d.text == "RESET" && d.localPort == station.configPort();
                settings = model.lamp;
            }

            heard.ignored = heard.light && ! outcome.heard;

            // A join carries the Wi-Fi password, and anything may be a join gone wrong: every
            // datagram is answered, then wiped before anything else runs.
            wipe (d.text);

            if (outcome.reply)
            {
                heard.reply = *outcome.reply;
                std::string unsent;   // an answer that cannot leave is asked for again by the plug-in

                if (station.mayReply (d))
                    station.reply (d, *outcome.reply, unsent);
                else
                    heard.replyHeld = true;
            }

            if (outcome.settingsChanged && owner.onSettingsChanged)
                owner.onSettingsChanged (settings);

            if (owner.onHeard)
                owner.onHeard (heard);
        }

        void tick (int64_t nowMs)
        {
            std::array<View, 6> views;
            std::array<bool, 6> touched {};

            {
                std::lock_guard<std::mutex> lock (modelMutex);
                views[0] = viewOf (model, model.lamp.studio, nowMs);

                for (int s = minStudio; s <= maxStudio; ++s)
                    views[(size_t) s] = viewOf (model, s, nowMs);
            }

            board.publish (views, touched, nowMs);
        }

        void roundDone() override
        {
            tick (steadyMs());
        }

        void announceDue() override
        {
            owner.announceNow();
        }
    };

    //==============================================================================
    LampNode::LampNode (NodeOptions options, Board& board)
        : impl (std::make_unique<Impl> (*this, options, board))
    {
    }

    // The station goes first: it stops its thread and closes the sockets.
    LampNode::~LampNode() = default;

    bool LampNode::open()
    {
        if (impl->station.isOpen())
            return true;

        if (! impl->station.open (lamp().studio, impl->error))
            return false;

        impl->tick (steadyMs());
        return true;
    }

    std::string LampNode::lastError() const
    {
        return impl->error;
    }

    void LampNode::start()
    {
        impl->station.start();
    }

    void LampNode::stop()
    {
        impl->station.stop();
    }

    int LampNode::pump (int timeoutMs)
    {
        return impl->station.pump (timeoutMs);
    }

    void LampNode::tick (int64_t nowMs)
    {
        impl->tick (nowMs);
    }

    void LampNode::announceNow()
    {
        std::string problem;
        impl->station.announce (announcementFor (lamp()), problem);
    }

    int LampNode::configPort() const
    {
        return impl->station.configPort();
    }

    int LampNode::statePort() const
    {
        return impl->station.setup().allStudios ? 0 : statePortFor (lamp().studio);
    }

    LampState LampNode::lamp() const
    {
        std::lock_guard<std::mutex> lock (impl->modelMutex);
        return impl->model.lamp;
    }

    int64_t LampNode::steadyMs()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
    }

}   // namespace tolvolamp
