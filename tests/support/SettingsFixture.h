#pragma once

// The settings tests' fixture and helpers, shared by the Settings*, PasswordFlow and
// StoreOutOfReach test files.

#include "support/TestSupport.h"
#include "support/SendSupport.h"
#include "window/PluginEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace settings_test
{
    inline juce::String storedPassword()
    {
        juce::String password;
        return CredentialStore::platform().read (password) == CredentialStore::Result::ok ? password : juce::String ("<none>");
    }

    // A store is present in the test environment unless the run says otherwise.
    inline bool storeExpected()
    {
        return std::getenv ("TOLVO_EXPECT_NO_KEYRING") == nullptr;
    }
}

using settings_test::storedPassword;
using settings_test::storeExpected;

class Settings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! storeExpected())
            GTEST_SKIP() << "runs with a credential store only";
    }

    test::ScopedCleanSettings cleanSettings;
};

// One suite name per concern, all on the one fixture, so a filter names what it runs.
using SettingsFile = Settings;
using SettingsTrouble = Settings;
using SettingsTwoHosts = Settings;
using PasswordFlows = Settings;   // PasswordFlow is PasswordFlowTests.cpp's helper
using PasswordDestination = Settings;
