#include "voice/LampVoice.h"
#include "voice/Farewell.h"
#include "protocol/LampProtocol.h"
#include "common/ProcessWide.h"
#include "protocol/LampTimings.h"

#include <algorithm>
#include <tuple>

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
bool LampTarget::isUsable() const
{
    // Only a plain IPv4 address of one host: a host name would make the clock's thread wait
    // on the resolver, and a broadcast address would light every lamp on the network.
    return LampProtocol::isLampAddress (address) && (allStudios || (port >= 1 && port <= 65535));
}

std::vector<LampPort> LampTarget::ports() const
{
    if (! allStudios)
        return { { address, port } };

    std::vector<LampPort> all;

    for (int p = LampProtocol::firstLampPort; p <= LampProtocol::lastLampPort; ++p)
        all.push_back ({ address, p });

    return all;
}

bool LampPort::operator<(const LampPort& other) const
{
    return std::tie (address, port) < std::tie (other.address, other.port);
}

bool LampTarget::operator<(const LampTarget& other) const
{
    const auto portKey = [] (const LampTarget& t)
    {
        return t.allStudios ? 0 : t.port;
    };
    return std::make_tuple (address, portKey (*this), allStudios) < std::make_tuple (other.address, portKey (other), other.allStudios);
}

bool LampTarget::operator== (const LampTarget& other) const
{
    return ! (*this < other) && ! (other < *this);
}

//==============================================================================
TransportWish TransportWish::from (std::int64_t lastBlockMs, bool hostPlaying, std::int64_t lastRecMs,
                                   bool manualOn, std::int64_t now, std::int64_t excusedMs)
{
    TransportWish wish;
    wish.manual = manualOn;
    wish.audioAlive = lastBlockMs != 0 && now - lastBlockMs - excusedMs <= LampTimings::audioAliveMs;

    if (wish.audioAlive)
    {
        // Both flags are what the latest block saw, so the hold is counted up to that block:
        // while blocks keep coming it ends 400 ms after the last recording one, and when the
        // host stalls mid-take (no block for a second) the lamp keeps the REC it last had
        // instead of showing a PLAY the host never reported.
        wish.playing = hostPlaying;
        wish.recording = lastRecMs != 0 && lastBlockMs - lastRecMs < LampTimings::recordingHoldMs;
    }

    return wish;
}

//==============================================================================
std::vector<LampDatagram> LampArbiter::step (const std::vector<LampWish>& wishes, std::int64_t now)
{
    struct Combined
    {
        int strongest = -1;   // -1: no instance that counts wants anything of this port
        bool catchUp = false;
    };

    std::map<LampPort, Combined> wanted;

    // The strongest state the counting instances want on each studio's state port, whatever
    // the address: what a lamp this process drives follows when it is out of the wishes.
    std::map<int, int> byStudioPort;

    for (const auto& wish : wishes)
    {
        if (! wish.lamp.isUsable())
            continue;

        for (const auto& port : wish.lamp.ports())
        {
            auto& c = wanted[port];

            // Only an instance that has a say makes the lamp catch up: a scan or a switched-off
            // track that connects late leaves the lamp alone.
            if (wish.counts)
            {
                c.strongest = juce::jmax (c.strongest, wish.state);
                c.catchUp = c.catchUp || wish.catchUp;

                auto& studio = byStudioPort[port.port];
                studio = juce::jmax (studio, wish.state);
            }
        }
    }

    // A port is this process's to speak to once it is wished REC or PLAY: first contact is
    // never OFF.
    for (const auto& [port, c] : wanted)
        if (c.strongest > 0)
            lamps.try_emplace (port);

    std::vector<LampDatagram> out;

    const auto sendNow = [&out, now] (const LampPort& port, Lamp& lamp)
    {
        out.push_back ({ port, lamp.shown });
        lamp.lastSendMs = now;
        lamp.told = true;
        lamp.answerDue = false;
    };

    const auto movedAwayFrom = [this] (const juce::String& address)
    {
        return std::find (movedAway.begin(), movedAway.end(), address) != movedAway.end();
    };

    for (auto it = lamps.begin(); it != lamps.end();)
    {
        const auto& port = it->first;
        auto& lamp = it->second;
        const auto found = wanted.find (port);
        const bool targeted = found != wanted.end();

        if (! targeted && lamp.shown <= 0 && movedAwayFrom (port.address))
        {
            it = lamps.erase (it);
            continue;
        }

        if (now < lamp.quietUntilMs)
        {
            ++it;
            continue;
        }

        int state = targeted ? juce::jmax (0, found->second.strongest) : 0;

        // A lamp lit, or in the minute of its OFF, shows its studio's state whoever names it:
        // a take is not over for a lamp (and the next one is its too) because its
        // announcements were lost, another lamp took its address, or the instance that names
        // it does not play.
        // So does one just moved to this studio (not decided yet), and one lit again after
        // its minute: an all-studios instance that plays never shows PLAY on the port of a
        // studio with a take.
        if (lamp.shown != 0 || now - lamp.offSinceMs < LampTimings::offRepeatForMs || state > 0)
            if (const auto studio = byStudioPort.find (port.port); studio != byStudioPort.end())
                state = juce::jmax (state, studio->second);

        // After its OFF minute a lamp is no longer this process's to speak to: a catch-up
        // (it reappeared, the machine woke, a link came up) must not darken what another
        // machine lights now.
        const bool mayCatchUp = lamp.shown > 0 || now - lamp.offSinceMs < LampTimings::offRepeatForMs;
        const bool catchUp = (std::exchange (lamp.catchUp, false) || (targeted && found->second.catchUp)) && mayCatchUp;

        // An announcement of a lit lamp is answered, however recently it heard its state:
        // it may have rebooted dark since. A flood from its address waits its turn.
        const bool answer = lamp.answerDue && (! lamp.lastAnswerMs.has_value() || now - *lamp.lastAnswerMs >= LampTimings::answerGapMs);

        if (state != lamp.shown)
        {
            lamp.shown = state;

            if (state == 0)
                lamp.offSinceMs = now;

            sendNow (port, lamp);
        }
        else if (catchUp || answer)
        {
            if (answer)
                lamp.lastAnswerMs = now;

            sendNow (port, lamp);
        }
        else if (state == 0 && now - lamp.offSinceMs >= LampTimings::offRepeatForMs)
        {
            // The OFF minute is over, told or not: an address that kept failing is given up.
        }
        else if (! lamp.told)
        {
            if (now - lamp.lastSendMs >= LampTimings::retryMs)
                sendNow (port, lamp);
        }
        else if (now - lamp.lastSendMs >= LampTimings::repeatMs)
        {
            sendNow (port, lamp);
        }

        // A dark lamp whose OFF minute is over, and that no instance names any more, is
        // forgotten.
        if (! targeted && lamp.shown == 0 && now - lamp.offSinceMs >= LampTimings::offRepeatForMs)
            it = lamps.erase (it);
        else
            ++it;
    }

    movedAway.clear();
    return out;
}

void LampArbiter::failed (const LampDatagram& datagram)
{
    if (const auto found = lamps.find (datagram.to); found != lamps.end() && found->second.shown == datagram.state)
        found->second.told = false;
}

void LampArbiter::catchUp (const juce::String& address)
{
    for (auto& [port, lamp] : lamps)
        if (port.address == address)
            lamp.catchUp = true;
}

void LampArbiter::announced (const LampPort& port)
{
    if (const auto found = lamps.find (port); found != lamps.end() && found->second.shown > 0)
        found->second.answerDue = true;
}

void LampArbiter::catchUpAll()
{
    for (auto& [port, lamp] : lamps)
        lamp.catchUp = true;
}

void LampArbiter::moved (const juce::String& address)
{
    movedAway.push_back (address);
}

void LampArbiter::adopt (const LampPort& port, std::int64_t now)
{
    auto& lamp = lamps[port];
    lamp.quietUntilMs = now + LampTimings::studioMoveMs;

    // A dark or unknown port is decided afresh (an OFF goes out, with its minute); a lit one
    // hears its state again.
    if (lamp.shown <= 0)
        lamp.shown = -1;
    else
        lamp.catchUp = true;
}

bool LampArbiter::litElsewhere (const juce::String& address, int port) const
{
    return std::any_of (lamps.begin(), lamps.end(), [&] (const auto& entry)
                        {
                            return entry.first.address == address && entry.first.port != port && entry.second.shown > 0;
                        });
}

int LampArbiter::shownOn (const LampPort& port) const
{
    const auto it = lamps.find (port);
    return it == lamps.end() ? -1 : it->second.shown;
}

std::vector<LampPort> LampArbiter::darkeningAt (std::int64_t now) const
{
    std::vector<LampPort> ports;

    // An OFF already repeated once is not owed again: a lamp another machine lit since is
    // left alone.
    for (const auto& [port, lamp] : lamps)
        if (lamp.shown == 0 && now - lamp.offSinceMs < LampTimings::offRepeatForMs && (! lamp.told || now - lamp.offSinceMs < LampTimings::repeatMs))
            ports.push_back (port);

    return ports;
}

std::vector<LampPort> LampArbiter::owedAt (std::int64_t now) const
{
    auto ports = darkeningAt (now);

    for (const auto& [port, lamp] : lamps)
        if (lamp.shown > 0)
            ports.push_back (port);

    std::sort (ports.begin(), ports.end());
    return ports;
}

//==============================================================================
LampVoice::LampVoice()
{
    // A project opened again at once: the last voice's farewell must not darken what this
    // one lights.
    Farewell::cancelPending();
    socket.bindToPort (0);

    // Other host processes on this machine listen on the port too.
    announceSocket.setEnablePortReuse (true);
    announceSocket.bindToPort (LampProtocol::announcePort);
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

    if (heardLamps.heard (address, studio, now))
        arbiter.catchUp (address);
}

int LampVoice::listen()
{
    const GuardMutex::Held held (lock);
    const int id = nextListener++;
    announcementsFor[id];
    return id;
}

void LampVoice::stopListening (int listener)
{
    const GuardMutex::Held held (lock);
    announcementsFor.erase (listener);
}

std::optional<LampProtocol::Announcement> LampVoice::nextAnnouncement (int listener, std::int64_t now)
{
    const GuardMutex::Held held (lock);
    readAnnouncementsLocked (now);
    const auto it = announcementsFor.find (listener);

    if (it == announcementsFor.end() || it->second.empty())
        return std::nullopt;

    auto next = std::move (it->second.front());
    it->second.pop_front();
    return next;
}

void LampVoice::readAnnouncementsLocked (std::int64_t now)
{
    for (int reads = 0; reads < maxAnnouncementReads && announceSocket.waitUntilReady (true, 0) == 1; ++reads)
    {
        char buffer[LampProtocol::maxAnnouncementBytes];
        juce::String sender;
        int senderPort = 0;
        const int n = announceSocket.read (buffer, (int) sizeof (buffer), false, sender, senderPort);

        if (n < 1)
            break;

        const auto announcement = LampProtocol::parseAnnouncement (
            LampProtocol::textFromDatagram (buffer, n, LampProtocol::maxAnnouncementBytes));

        // A lamp speaks for itself only: an announcement naming another address than its
        // sender's is a host claiming to be a lamp.
        if (! announcement || announcement->address != sender)
            continue;

        if (heardLamps.heard (announcement->address, announcement->studio, now))
            arbiter.catchUp (announcement->address);

        arbiter.announced ({ announcement->address, LampProtocol::statePortOf (announcement->studio) });

        for (auto& [id, queue] : announcementsFor)
        {
            if (queue.size() >= maxQueuedAnnouncements)
                queue.pop_front();

            queue.push_back (*announcement);
        }
    }
}

bool LampVoice::claimProbe (std::int64_t now)
{
    const GuardMutex::Held held (lock);

    if (lastProbeMs.has_value() && now - *lastProbeMs <= LampTimings::probeGapMs)
        return false;

    lastProbeMs = now;
    return true;
}

bool LampVoice::claimQueries (const juce::String& address, std::int64_t now)
{
    const GuardMutex::Held held (lock);

    if (const auto it = answers.find (address); it != answers.end() && now - it->second.askedMs < LampTimings::queryAnswerMs)
        return false;

    if (answers.size() >= HeardLamps::maxLamps && answers.count (address) == 0)
        answers.erase (std::min_element (answers.begin(), answers.end(), [] (const auto& a, const auto& b)
                                         {
                                             return a.second.askedMs < b.second.askedMs;
                                         }));

    auto& round = answers[address];
    round = {};
    round.askedMs = now;
    return true;
}

void LampVoice::answered (const juce::String& address, LampProtocol::Reply::Kind kind, int number)
{
    const GuardMutex::Held held (lock);
    const auto it = answers.find (address);

    // Only answers to a round of queries count: an unasked reply is no news to the others.
    if (it == answers.end())
        return;

    using Kind = LampProtocol::Reply::Kind;

    if (kind == Kind::Brightness)
        it->second.brightness = number;
    else if (kind == Kind::Mode)
        it->second.mode = number;
    else if (kind == Kind::Studio)
        it->second.studio = number;
}

LampVoice::Answers LampVoice::answersOf (const juce::String& address)
{
    const GuardMutex::Held held (lock);
    const auto it = answers.find (address);
    return it == answers.end() ? Answers {} : it->second;
}

LampHeard LampVoice::heardFrom (const juce::String& address, std::int64_t now)
{
    const GuardMutex::Held held (lock);
    return heardLamps.about (address, now);
}

int LampVoice::announcedStudio (const juce::String& address)
{
    const GuardMutex::Held held (lock);
    return heardLamps.studioOf (address);
}

std::vector<juce::String> LampVoice::lampsAnnouncing (int studio, std::int64_t now)
{
    const GuardMutex::Held held (lock);
    return heardLamps.announcing (studio, now);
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

        auto lamps = entry.lamps;

        if (entry.announcing.studio >= 0)
        {
            auto heard = heardFor.find (entry.announcing.studio);

            if (heard == heardFor.end())
                heard = heardFor.emplace (entry.announcing.studio, heardLamps.announcing (entry.announcing.studio, now)).first;

            for (const auto& address : heard->second)
            {
                auto target = entry.announcing.as;
                target.address = address;

                if (std::find (lamps.begin(), lamps.end(), target) == lamps.end())
                    lamps.push_back (target);
            }
        }

        for (const auto& lamp : lamps)
        {
            LampWish wish;
            wish.instance = id;
            wish.lamp = lamp;
            wish.state = transport.state();
            wish.counts = transport.counts();
            wish.catchUp = entry.catchUp;
            wishes.push_back (wish);
        }

        entry.catchUp = false;
    }

    for (const auto& datagram : arbiter.step (wishes, now))
        if (! send (datagram))
            arbiter.failed (datagram);

    keepGuard (now);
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
