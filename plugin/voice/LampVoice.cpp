#include "voice/LampVoice.h"
#include "voice/Farewell.h"
#include "drive/TransportWish.h"
#include "protocol/LampProtocol.h"
#include "protocol/LampTimings.h"

#include <algorithm>
#include <mutex>

namespace
{

    std::atomic<bool>& ownClockForNewVoices()
    {
        static std::atomic<bool> enabled { true };
        return enabled;
    }

    std::mutex guardProgramLock;

    std::string& guardProgramForNewVoices()
    {
        static std::string path;
        return path;
    }
}

//==============================================================================
LampVoice::LampVoice()
{
    // A project opened again at once: the last voice's farewell must not darken what this
    // one lights.
    Farewell::cancelPending();
    socket.bindToPort (0);

    directory.open();
    ownClock = ownClockForNewVoices().load();

    {
        const std::lock_guard<std::mutex> chosen (guardProgramLock);
        const GuardMutex::Held held (lock);
        guard.setProgram (guardProgramForNewVoices());
    }

    if (ownClock)
        startTimer (LampTimings::voiceClockPeriodMs);
}

LampVoice::~LampVoice()
{
    // Waits for a decision under way on the clock's thread.
    stopTimer();

    // The last instance has gone and its OFF left once (remove()); a datagram lost on the
    // way would leave the lamp red with no voice left to repeat it.
    if (lastStepMs != 0)
    {
        std::vector<Farewell::Address> owed;

        for (const auto& port : arbiter.darkeningAt (lastStepMs))
            owed.push_back ({ port.address.toStdString(), port.port });

        Farewell::repeat (owed, LampProtocol::stateText (0).toStdString());
    }

    // The clean end: the OFF has left (and its repeats are under way), so the guard leaves
    // without a word.
    const GuardMutex::Held held (lock);
    guard.goodbye();
}

void LampVoice::setOwnClock (bool enabled) noexcept
{
    ownClockForNewVoices() = enabled;
}

void LampVoice::setGuardProgram (const std::string& path)
{
    const std::lock_guard<std::mutex> chosen (guardProgramLock);
    guardProgramForNewVoices() = path;
}

int LampVoice::add (const Source& source)
{
    const GuardMutex::Held held (lock);
    const int id = nextInstance++;
    entries[id].source = source;
    return id;
}

void LampVoice::remove (int instance)
{
    const GuardMutex::Held held (lock);

    if (entries.erase (instance) > 0 && lastStepMs != 0)
        stepLocked (lastStepMs, lastWallMs);
}

void LampVoice::publish (int instance, const std::vector<LampTarget>& lamps, bool catchUp, const juce::String& movedFrom,
                         const Announcing& announcing)
{
    const GuardMutex::Held held (lock);
    const auto it = entries.find (instance);

    if (it == entries.end())
        return;

    it->second.lamps = lamps;
    it->second.announcing = announcing;
    it->second.catchUp = it->second.catchUp || catchUp;

    if (movedFrom.isNotEmpty())
        arbiter.moved (movedFrom);
}

void LampVoice::step (std::int64_t now, std::int64_t wallMs)
{
    const GuardMutex::Held held (lock);
    stepLocked (now, wallMs);
}

bool LampVoice::wouldDarken (const juce::String& address, int studio)
{
    const GuardMutex::Held held (lock);

    // All studios: the lamp listens on every port, the lit one too.
    return studio != 0 && arbiter.litElsewhere (address, LampProtocol::statePortBase + studio);
}

void LampVoice::reconfigured (const juce::String& address, int studio, std::int64_t now)
{
    const GuardMutex::Held held (lock);

    for (const auto& port : LampTarget { address, LampProtocol::statePortBase + studio, studio == 0 }.ports())
        arbiter.adopt (port, now);
}

int LampVoice::shownOn (const LampPort& port)
{
    const GuardMutex::Held held (lock);
    return arbiter.shownOn (port);
}

void LampVoice::heard (const juce::String& address, int studio, std::int64_t now)
{
    const GuardMutex::Held held (lock);

    if (directory.heard (address, studio, now))
        arbiter.catchUp (address);
}

int LampVoice::listen()
{
    const GuardMutex::Held held (lock);
    return directory.listen();
}

void LampVoice::stopListening (int listener)
{
    const GuardMutex::Held held (lock);
    directory.stopListening (listener);
}

std::optional<LampProtocol::Announcement> LampVoice::nextAnnouncement (int listener, std::int64_t now)
{
    const GuardMutex::Held held (lock);
    readAnnouncementsLocked (now);
    return directory.next (listener);
}

void LampVoice::readAnnouncementsLocked (std::int64_t now)
{
    for (const auto& arrival : directory.read (now))
    {
        if (arrival.reappeared)
            arbiter.catchUp (arrival.address);

        arbiter.announced ({ arrival.address, LampProtocol::statePortOf (arrival.studio) });
    }
}

bool LampVoice::claimProbe (std::int64_t now)
{
    const GuardMutex::Held held (lock);
    return directory.claimProbe (now);
}

bool LampVoice::claimQueries (const juce::String& address, std::int64_t now)
{
    const GuardMutex::Held held (lock);
    return directory.claimQueries (address, now);
}

void LampVoice::answered (const juce::String& address, LampProtocol::Reply::Kind kind, int number)
{
    const GuardMutex::Held held (lock);
    directory.answered (address, kind, number);
}

LampVoice::Answers LampVoice::answersOf (const juce::String& address)
{
    const GuardMutex::Held held (lock);
    return directory.answersOf (address);
}

LampHeard LampVoice::heardFrom (const juce::String& address, std::int64_t now)
{
    const GuardMutex::Held held (lock);
    return directory.lamps().about (address, now);
}

int LampVoice::announcedStudio (const juce::String& address)
{
    const GuardMutex::Held held (lock);
    return directory.lamps().studioOf (address);
}

std::vector<juce::String> LampVoice::lampsAnnouncing (int studio, std::int64_t now)
{
    const GuardMutex::Held held (lock);
    return directory.lamps().announcing (studio, now);
}

void LampVoice::hiResTimerCallback()
{
    step (nowMs(), juce::Time::currentTimeMillis());
}

void LampVoice::stepLocked (std::int64_t now, std::int64_t wallMs)
{
    // The monotonic clock stands still while the machine sleeps; the wall clock does not.
    // A lamp may have missed anything meanwhile (the Wi-Fi went with the machine).
    if (lastStepMs != 0 && (wallMs - lastWallMs) - (now - lastStepMs) > LampTimings::sleptMs)
        arbiter.catchUpAll();

    lastStepMs = now;
    lastWallMs = wallMs;
    stalls.stepAt (now);

    // A lamp that announces itself again after a silence hears its state on this step, even
    // while the message thread is held up.
    readAnnouncementsLocked (now);
    gatherWishesLocked (now);

    for (const auto& datagram : arbiter.step (wishes, now))
        if (! send (datagram))
            arbiter.failed (datagram);

    keepGuard (now);
}

void LampVoice::gatherWishesLocked (std::int64_t now)
{
    wishes.clear();

    // The lamps heard for a studio, looked up once per studio on this step, however many
    // instances share it.
    std::map<int, std::vector<juce::String>> heardFor;

    for (auto& [id, entry] : entries)
    {
        const auto& s = entry.source;
        const auto seen = s.transport->read();
        const auto transport = TransportWish::from (seen, s.manual != nullptr && s.manual->get(), now,
                                                    stalls.stalledSince (seen.lastBlockMs));

        for (const auto& lamp : lampsOfLocked (entry, heardFor, now))
            wishes.push_back ({ id, lamp, transport.state(), transport.counts(), entry.catchUp });

        entry.catchUp = false;
    }
}

std::vector<LampTarget> LampVoice::lampsOfLocked (const Entry& entry, std::map<int, std::vector<juce::String>>& heardFor,
                                                  std::int64_t now)
{
    auto lamps = entry.lamps;

    if (entry.announcing.studio < 0)
        return lamps;

    auto heard = heardFor.find (entry.announcing.studio);

    if (heard == heardFor.end())
        heard = heardFor.emplace (entry.announcing.studio, directory.lamps().announcing (entry.announcing.studio, now)).first;

    for (const auto& address : heard->second)
    {
        auto target = entry.announcing.as;
        target.address = address;

        if (std::find (lamps.begin(), lamps.end(), target) == lamps.end())
            lamps.push_back (target);
    }

    return lamps;
}

void LampVoice::keepGuard (std::int64_t now)
{
    // Without its own clock nothing would beat to a guard (tests drive such voices by hand).
    if (! ownClock)
        return;

    std::vector<Guard::Lamp> owed;

    for (const auto& port : arbiter.owedAt (now))
        owed.push_back ({ port.address.toStdString(), port.port, LampProtocol::stateText (0).toStdString() });

    // The guard darkened the lamps while the whole process was stopped, and the take goes on:
    // they hear their state again, after the guard's last OFF.
    if (guard.step (owed, now))
        arbiter.catchUpAll();

    guardMissing.store (guard.unavailable());
}

pid_t LampVoice::guardProcess()
{
    const GuardMutex::Held held (lock);
    return guard.process();
}

bool LampVoice::send (const LampDatagram& datagram)
{
    const auto text = LampProtocol::stateText (datagram.state);
    const auto utf8 = text.toUTF8();
    const int size = (int) utf8.sizeInBytes() - 1;

    // Only what left counts as told: a network that is down (Wi-Fi dropped, the machine
    // just woke) gets the state again once it is back.
    return socket.write (datagram.to.address, datagram.to.port, utf8.getAddress(), size) == size;
}
