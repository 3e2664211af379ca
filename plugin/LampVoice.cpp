/*
 * Turns what each instance's audio thread has published into lamp-state datagrams. Each step
 * reduces every registered entry to a wish with TransportWish::from, lets LampArbiter::step merge
 * the wishes per target and compare them with what it last sent, and writes the resulting
 * datagrams to one socket. publish() merely stores a target and a catch-up flag for the next step
 * to use, while remove() runs a step of its own. The arbiter has no lock, so LampVoice calls it
 * with its own lock held.
 */
#include "LampVoice.h"
#include "LampProtocol.h"
#include "PluginProcessor.h"

#include <tuple>

namespace
{
    // The transport is believed only while the audio thread is running.
    constexpr std::int64_t audioAliveMs = 1499;
    // A block that counted as recording keeps the lamp at REC this long.
    constexpr std::int64_t recordingHoldMs = 400;

    constexpr int firstLampPort = TolvoAudioProcessor::firstLampPort;
    constexpr int lastLampPort = TolvoAudioProcessor::lastLampPort;

    // Read once, in the LampVoice constructor, so a change does not reach a voice that already
    // exists.
    std::atomic<bool>& ownClockForNewVoices()
    {
        static std::atomic<bool> enabled { true };
        return enabled;
    }
}

//==============================================================================
bool LampTarget::isUsable() const
{
    // Only a plain IPv4 address: a host name would make the clock's thread wait on the resolver.
    return LampProtocol::isIPv4Address (address) && (allStudios || port >= 1);
}

bool LampTarget::operator< (const LampTarget& other) const
{
    // An all-studios target ignores its port, so two of them on one address with ports 0 and 7 are
    // the same map key. The flag is still compared last, which keeps such a target apart from a
    // single-studio one whose port is 0.
    const auto portKey = [] (const LampTarget& t) { return t.allStudios ? 0 : t.port; };
    return std::make_tuple (address, portKey (*this), allStudios) < std::make_tuple (other.address, portKey (other), other.allStudios);
}

bool LampTarget::operator== (const LampTarget& other) const
{
    return ! (*this < other) && ! (other < *this);
}

//==============================================================================
TransportWish TransportWish::from (std::int64_t lastBlockMs, bool hostPlaying, std::int64_t lastRecMs,
                                   bool manualOn, std::int64_t now)
{
    TransportWish wish;
    wish.manual = manualOn;
    // Zero means no block yet. A block at 1000 still counts at 2499 and no longer at 2500; after
    // that playing and recording stay false and only the switch has a say.
    wish.audioAlive = lastBlockMs != 0 && now - lastBlockMs <= audioAliveMs;

    if (wish.audioAlive)
    {
        wish.playing = hostPlaying;
        wish.recording = lastRecMs != 0 && now - lastRecMs < recordingHoldMs;
    }

    return wish;
}

//==============================================================================
std::vector<LampDatagram> LampArbiter::step (const std::vector<LampWish>& wishes, std::int64_t now)
{
    struct Combined
    {
        int strongest = -1;   // -1: no instance that counts wants anything of this lamp
        bool catchUp = false;
    };

    std::map<LampTarget, Combined> wanted;

    for (const auto& wish : wishes)
    {
        if (! wish.lamp.isUsable())
            continue;

        // Entered even when the wish does not count, because being named here keeps the lamp's
        // record from being erased below.
        auto& c = wanted[wish.lamp];

        // Only an instance that has a say makes the lamp catch up: a scan or a switched-off
        // track that connects late leaves the lamp alone.
        if (wish.counts)
        {
            c.strongest = juce::jmax (c.strongest, wish.state);
            c.catchUp = c.catchUp || wish.catchUp;
        }
    }

    std::vector<LampDatagram> out;

    const auto sendNow = [&out, now] (const LampTarget& target, Lamp& lamp, int state)
    {
        out.push_back ({ target, state });
        lamp.lastSendMs = now;
    };

    // Lamps already spoken to, and lamps some instance now counts for.
    for (const auto& [target, c] : wanted)
        if (c.strongest >= 0)
            lamps.try_emplace (target);

    for (auto it = lamps.begin(); it != lamps.end();)
    {
        const auto& target = it->first;
        auto& lamp = it->second;
        const auto found = wanted.find (target);
        const bool targeted = found != wanted.end();
        const int state = targeted ? juce::jmax (0, found->second.strongest) : 0;

        // A new record has shown at -1, so its first state goes out even when that is 0.
        if (state != lamp.shown || (targeted && found->second.catchUp))
        {
            lamp.shown = state;
            // The OFF sent here is not one of the repeats: with offRepeats at 2, a lamp darkened
            // at 0 ms is told again at about 5000 and 10000 ms.
            lamp.offRepeatsLeft = state == 0 ? offRepeats : 0;
            sendNow (target, lamp, state);
        }
        else if (now - lamp.lastSendMs >= repeatMs)
        {
            if (state != 0)
            {
                sendNow (target, lamp, state);
            }
            else if (lamp.offRepeatsLeft > 0)
            {
                --lamp.offRepeatsLeft;
                sendNow (target, lamp, state);
            }
        }

        // A dark lamp that has been told, and that no instance names any more, is forgotten.
        if (! targeted && lamp.shown == 0 && lamp.offRepeatsLeft == 0)
            it = lamps.erase (it);
        else
            ++it;
    }

    return out;
}

int LampArbiter::shownOn (const LampTarget& lamp) const
{
    const auto it = lamps.find (lamp);
    return it == lamps.end() ? -1 : it->second.shown;
}

//==============================================================================
LampVoice::LampVoice()
{
    socket.bindToPort (0);
    ownClock = ownClockForNewVoices().load();

    if (ownClock)
        startTimer (clockPeriodMs);
}

LampVoice::~LampVoice()
{
    // Waits for a decision under way on the clock's thread.
    stopTimer();
}

void LampVoice::setOwnClock (bool enabled) noexcept
{
    ownClockForNewVoices() = enabled;
}

int LampVoice::add (const Source& source)
{
    const std::lock_guard<std::mutex> sl (lock);
    const int id = nextInstance++;
    entries[id].source = source;
    return id;
}

void LampVoice::remove (int instance)
{
    const std::lock_guard<std::mutex> sl (lock);

    // The entry goes first, so this decision no longer reads the departing instance's atomics.
    // Before the first step there is nothing lit to put out.
    if (entries.erase (instance) > 0 && lastStepMs != 0)
        stepLocked (lastStepMs);
}

void LampVoice::publish (int instance, const LampTarget& lamp, bool catchUp)
{
    const std::lock_guard<std::mutex> sl (lock);
    const auto it = entries.find (instance);

    if (it == entries.end())
        return;

    it->second.lamp = lamp;
    // A pending catch-up survives a later publish without one until a step has used it.
    it->second.catchUp = it->second.catchUp || catchUp;
}

void LampVoice::step (std::int64_t now)
{
    const std::lock_guard<std::mutex> sl (lock);
    stepLocked (now);
}

int LampVoice::shownOn (const LampTarget& lamp)
{
    const std::lock_guard<std::mutex> sl (lock);
    return arbiter.shownOn (lamp);
}

void LampVoice::hiResTimerCallback()
{
    step (TolvoAudioProcessor::nowMs());
}

// Needs lock held by the caller; std::mutex cannot be taken twice by one thread, which is why
// remove() calls this and not step().
void LampVoice::stepLocked (std::int64_t now)
{
    lastStepMs = now;
    wishes.clear();

    for (auto& [id, entry] : entries)
    {
        const auto& s = entry.source;
        // These three pointers are read unchecked, so an instance must supply them and keep them
        // alive until remove() returns; manual may be null.
        const auto transport = TransportWish::from (s.lastBlockMs->load(), s.hostPlaying->load(), s.lastRecMs->load(),
                                                    s.manual != nullptr && s.manual->get(), now);
        LampWish wish;
        wish.instance = id;
        wish.lamp = entry.lamp;
        wish.state = transport.state();
        wish.counts = transport.counts();
        wish.catchUp = entry.catchUp;
        wishes.push_back (wish);
        entry.catchUp = false;
    }

    for (const auto& datagram : arbiter.step (wishes, now))
        send (datagram);
}

void LampVoice::send (const LampDatagram& datagram)
{
    const auto text = LampProtocol::stateText (datagram.state);
    const auto utf8 = text.toUTF8();
    // The count includes the terminating zero, which is not sent.
    const int size = (int) utf8.sizeInBytes() - 1;
    const auto& address = datagram.lamp.address;

    if (! datagram.lamp.allStudios)
    {
        socket.write (address, datagram.lamp.port, utf8.getAddress(), size);
        return;
    }

    for (int port = firstLampPort; port <= lastLampPort; ++port)
        socket.write (address, port, utf8.getAddress(), size);
}
