#include "support/SettingsFixture.h"
#include "window/StatusTexts.h"

// Where the Wi-Fi password goes. One typed for this send goes to the setup address the
// project names and to a lamp heard at its address in this process. A kept one (the
// stored password, sent with an empty field) only to the lamp's default setup address or
// to an address a lamp answered from lately: a project names any address, and DHCP gives
// a lamp's old address to another host.
namespace
{
    constexpr const char* lampAddress = "127.0.0.9";

    enum Heard
    {
        never,
        stale,   // 36 s ago: longer than a lamp counts as present
        fresh
    };

    struct Sent
    {
        int atDefaultSetup = 0, atPrivateSetup = 0, atLoopbackSetup = 0, atLamp = 0;

        bool operator== (const Sent& o) const
        {
            return atDefaultSetup == o.atDefaultSetup && atPrivateSetup == o.atPrivateSetup
                && atLoopbackSetup == o.atLoopbackSetup && atLamp == o.atLamp;
        }
    };

    std::ostream& operator<< (std::ostream& out, const Sent& s)
    {
        return out << "{default setup " << s.atDefaultSetup << ", private setup " << s.atPrivateSetup
                   << ", loopback setup " << s.atLoopbackSetup << ", lamp " << s.atLamp << "}";
    }

    int detailsIn (const test::UdpPeer& peer)
    {
        int n = 0;

        for (const auto& datagram : peer.drain())
            n += datagram.rfind ("CFG:1\nSSID:studio\nPASS:", 0) == 0 ? 1 : 0;

        return n;
    }
}

TEST_F (PasswordDestination, TheWifiPasswordGoesOnlyWhereALampWasHeardOrWasTyped)
{
    test::UdpPeer defaultSetup (LampProtocol::defaultSetupAddress);
    sockaddr_in local {};
    socklen_t size = sizeof (local);
    ::getsockname (defaultSetup.fd, (sockaddr*) &local, &size);
    const int port = ntohs (local.sin_port);
    test::UdpPeer privateSetup ("10.0.4.7", port), loopbackSetup ("127.0.0.7", port), lamp (lampAddress, port);
    ASSERT_TRUE (defaultSetup.bound && privateSetup.bound && loopbackSetup.bound && lamp.bound);

    struct Case
    {
        const char* setupIp;   // in the project; nullptr: none, the default stays
        bool typed;
        Heard lampHeard, setupHeard;
        Sent expected;
    };

    const Case cases[] = {
        // The lamp's own setup address always gets it; the lamp's address only while heard.
        { nullptr, true, fresh, never, { 1, 0, 0, 1 } },
        { nullptr, true, stale, never, { 1, 0, 0, 1 } },
        { nullptr, true, never, never, { 1, 0, 0, 0 } },
        { nullptr, false, fresh, never, { 1, 0, 0, 1 } },
        { nullptr, false, stale, never, { 1, 0, 0, 0 } },
        { nullptr, false, never, never, { 1, 0, 0, 0 } },

        // A setup address the project names gets a kept password only from a lamp heard there.
        { "10.0.4.7", true, never, never, { 0, 1, 0, 0 } },
        { "10.0.4.7", false, never, never, {} },
        { "10.0.4.7", false, never, stale, {} },
        { "10.0.4.7", false, never, fresh, { 0, 1, 0, 0 } },
        { "10.0.4.7", false, fresh, stale, { 0, 0, 0, 1 } },
        { "127.0.0.7", false, never, never, {} },
        { "127.0.0.7", false, never, fresh, { 0, 0, 1, 0 } },

        // Public and broadcast addresses are no setup address: the default takes their place.
        { "203.0.113.5", false, never, never, { 1, 0, 0, 0 } },
        { "203.0.113.5", true, never, never, { 1, 0, 0, 0 } },
        { "192.168.1.255", false, never, never, { 1, 0, 0, 0 } },
        { "192.168.1.255", true, stale, never, { 1, 0, 0, 1 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.setupIp != nullptr ? c.setupIp : "default") + (c.typed ? ", typed" : ", stored")
                      + ", lamp " + juce::String ((int) c.lampHeard) + ", setup " + juce::String ((int) c.setupHeard));

        test::ScopedFakeStore store;
        store->item = juce::String ("stored-pw");
        test::keeper().requestRead();
        test::keeper().waitUntilIdle();
        ASSERT_EQ (test::keeper().current().knowledge, PasswordKeeper::Knowledge::stored);

        TolvoAudioProcessor p;   // a voice of its own: nothing heard yet
        juce::XmlElement xml ("TolvoState");
        xml.setAttribute ("ip", lampAddress);
        xml.setAttribute ("wifiSsid", "studio");
        xml.setAttribute ("setupPort", port);

        if (c.setupIp != nullptr)
            xml.setAttribute ("setupIp", c.setupIp);

        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        p.setStateInformation (block.getData(), (int) block.getSize());

        const auto now = TolvoAudioProcessor::nowMs();
        const auto hear = [&p, now] (const juce::String& address, Heard heard)
        {
            if (heard != never)
                p.voice->heard (address, HeardLamps::notAnAnnouncement, heard == fresh ? now : now - 36'000);
        };
        hear (lampAddress, c.lampHeard);
        hear (c.setupIp != nullptr ? c.setupIp : LampProtocol::defaultSetupAddress, c.setupHeard);

        std::unique_ptr<TolvoAudioProcessorEditor> ed (dynamic_cast<TolvoAudioProcessorEditor*> (p.createEditor()));
        ed->setPage (true);
        ed->ssidEditor.setText ("studio", false);
        ed->passEditor.setText (c.typed ? "typed-pw" : "", false);
        ed->sendButton.onClick();
        test::completeEmptySend (*ed);

        const Sent sent { detailsIn (defaultSetup), detailsIn (privateSetup), detailsIn (loopbackSetup), detailsIn (lamp) };
        EXPECT_EQ (sent, c.expected);

        const bool nothingSent = c.expected == Sent {};
        EXPECT_EQ (p.board.statusText, nothingSent ? StatusTexts::storedPasswordWithheld (c.setupIp) : StatusTexts::detailsSent());

        p.editorBeingDeleted (ed.get());
        ed.reset();
        p.config.espIp = {};
    }
}
