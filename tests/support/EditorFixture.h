#pragma once

// The editor tests' fixture and helpers, shared by the Editor*Tests.cpp files. They live
// in a named namespace: GoogleTest wants one fixture class for a suite across files.

#include "window/PluginEditor.h"
#include "window/StatusTexts.h"
#include "support/TestSupport.h"
#include "support/SendSupport.h"
#include "gui/LabelImage.h"
#include "protocol/LampTimings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace editor_test
{
    using test::labelAlone;

    inline int portOf (const test::UdpPeer& peer)
    {
        sockaddr_in local {};
        socklen_t size = sizeof (local);
        ::getsockname (peer.fd, (sockaddr*) &local, &size);
        return ntohs (local.sin_port);
    }

    inline bool isAccentish (juce::Colour c)
    {
        // Accent ink over black: clearly more red than green. The greys have R == G == B.
        return c.getRed() > c.getGreen() + 40;
    }

    struct EditorTest : ::testing::Test
    {
        test::ScopedCleanSettings clean;
        TolvoAudioProcessor p;
        std::unique_ptr<TolvoAudioProcessorEditor> ed;

        void SetUp() override
        {
            ed.reset (dynamic_cast<TolvoAudioProcessorEditor*> (p.createEditor()));
            ASSERT_NE (ed, nullptr);
        }

        void TearDown() override
        {
            p.editorBeingDeleted (ed.get());
            ed.reset();
        }

        juce::Image render() const
        {
            return ed->createComponentSnapshot (ed->getLocalBounds(), true, 1.0f);
        }

        // The box of everything that differs between two renders.
        static juce::Rectangle<int> differences (const juce::Image& a, const juce::Image& b)
        {
            juce::Rectangle<int> box;
            bool any = false;

            for (int y = 0; y < a.getHeight(); ++y)
            {
                for (int x = 0; x < a.getWidth(); ++x)
                {
                    if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    {
                        const juce::Rectangle<int> pixel (x, y, 1, 1);
                        box = any ? box.getUnion (pixel) : pixel;
                        any = true;
                    }
                }
            }

            return box;
        }

        void setLampAddressForUi (const juce::String& address)
        {
            const GuardLock::Held sl (p.board.uiLock);
            p.board.espIp = address;
        }

        // The way a user's click arrives: toggling buttons flip first, then onClick.
        static void click (juce::Button& button)
        {
            if (button.getClickingTogglesState())
                button.setToggleState (! button.getToggleState(), juce::dontSendNotification);

            ASSERT_TRUE (button.onClick != nullptr);
            button.onClick();
        }

        void sendDetails (const juce::String& ssid, const juce::String& password)
        {
            ed->ssidEditor.setText (ssid, false);
            ed->passEditor.setText (password, false);
            click (ed->sendButton);
            test::completeEmptySend (*ed);
        }

        // Arms the reset and confirms it as a person would: not within a double-click.
        void confirmReset (std::int64_t at = test::t0)
        {
            ed->resetPressed (at);
            ed->resetPressed (at + LampTimings::resetConfirmDelayMs + 1);
        }

        static bool sameIn (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
        {
            for (int y = area.getY(); y < area.getBottom(); ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                    if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                        return false;

            return true;
        }
    };
}

using editor_test::EditorTest;
using editor_test::isAccentish;
using editor_test::labelAlone;
using editor_test::portOf;
