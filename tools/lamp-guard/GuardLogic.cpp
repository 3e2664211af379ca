#include "GuardLogic.h"

#include <algorithm>
#include <iterator>

namespace Guard
{
    namespace
    {
        constexpr std::size_t repeatCount = std::size (offRepeatsAtMs);
    }

    Output Logic::startOffs (Mode next, std::int64_t now)
    {
        Output out;
        mode = next;
        offsFromMs = now;
        repeatsDone = 0;
        out.send = lamps;

        // Nothing owed: a host that goes leaves nothing to do.
        if (next == Mode::gone && lamps.empty())
        {
            mode = Mode::done;
            out.exit = true;
        }

        return out;
    }

    Output Logic::step (const Input& input, std::int64_t now)
    {
        Output out;

        if (mode == Mode::done)
        {
            out.exit = true;
            return out;
        }

        // The guard did not run meanwhile (the machine paused, or starved it): the host may
        // have spoken in that time unheard, so that time is not its silence.
        if (lastStepMs >= 0 && heardMs >= 0 && now - lastStepMs > ownStallMs)
            heardMs = std::min (now, heardMs + (now - lastStepMs));

        lastStepMs = now;

        using Kind = Input::Kind;

        switch (input.kind)
        {
            case Kind::bye:
                mode = Mode::done;
                out.exit = true;
                return out;

            case Kind::closed:
                return startOffs (Mode::gone, now);

            case Kind::lamps:
            case Kind::beat:
                if (mode == Mode::gone)
                    break;

                if (input.kind == Kind::lamps)
                    lamps = input.lamps;

                heardMs = now;

                // The host runs again: the OFFs stop, and the voice is told, so its own state
                // goes out after the last of them.
                if (mode == Mode::stopped)
                {
                    mode = Mode::watching;
                    out.resumed = true;
                }

                return out;

            case Kind::tick:
                break;
        }

        if (mode == Mode::watching)
        {
            // Silence is only counted once the host has spoken, and only for lamps it lit.
            if (heardMs >= 0 && ! lamps.empty() && now - heardMs > stoppedAfterMs)
                return startOffs (Mode::stopped, now);

            return out;
        }

        // stopped or gone: the repeats due by now (one datagram each, however late the step).
        bool due = false;

        while (repeatsDone < repeatCount && now - offsFromMs >= offRepeatsAtMs[repeatsDone])
        {
            ++repeatsDone;
            due = true;
        }

        if (due)
            out.send = lamps;

        if (mode == Mode::gone && repeatsDone == repeatCount)
        {
            mode = Mode::done;
            out.exit = true;
        }

        return out;
    }

    std::int64_t Logic::nextStepMs() const
    {
        std::int64_t next = lastStepMs + idleStepMs;

        if ((mode == Mode::stopped || mode == Mode::gone) && repeatsDone < repeatCount)
            next = std::min (next, offsFromMs + offRepeatsAtMs[repeatsDone]);
        else if (mode == Mode::watching && heardMs >= 0 && ! lamps.empty())
            next = std::min (next, heardMs + stoppedAfterMs + 1);

        return next;
    }
}
