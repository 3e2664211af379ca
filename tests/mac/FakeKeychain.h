#pragma once

#include <Security/Security.h>

#include <functional>
#include <string>
#include <vector>

/** An in-memory keychain behind the stand-in Security and CoreFoundation calls
    (tests/mac/stand-in), so that plugin/platform/mac/CredentialStore.cpp runs on Linux. It answers
    with the documented result codes, and keeps the caller honest: a query Keychain Services
    would refuse, a Core Foundation object used after its last release or never released,
    and any call that reaches the login keychain are recorded for the test to see. */
namespace FakeKeychain
{
    /** What TOLVO_TEST_KEYCHAIN names in these tests: the keychain "made for the run". */
    inline constexpr const char* ownKeychainPath = "/fake/tolvo-run.keychain-db";

    /** The user's default keychain, which no test program may ever reach. */
    inline constexpr const char* loginKeychain = "login";

    struct Item
    {
        std::string keychain;
        std::string service;
        std::string account;
        std::string secret;
    };

    /** How the unlock prompt of a locked keychain ends. */
    enum class Prompt
    {
        unlocks,       // the user typed the password
        userCancels,   // errSecUserCanceled
        notAllowed,    // no prompt may be shown: errSecInteractionNotAllowed
        refused        // the wrong password, then "Deny": errSecAuthFailed
    };

    enum class Call
    {
        add,
        update,
        copyMatching,
        erase,   // SecItemDelete
        open     // SecKeychainOpen
    };

    /** Empties the keychain, unlocks it and forgets the counts and faults (not the objects
        the code under test still holds, such as the keychain it opened once). */
    void reset();

    std::vector<Item>& items();

    /** Locks every keychain; the next call that reaches one shows the prompt, which ends so. */
    void lock (Prompt);
    bool isLocked();

    /** The next such call answers this status and does nothing else; several queue up. */
    void answerNext (Call, OSStatus);

    /** Runs just before the next SecItemAdd looks at the keychain (another host's call
        landing between two of ours). */
    void beforeNextAdd (std::function<void()>);

    /** SecItemDelete removes one matching item only, as some macOS versions did. */
    void deleteOnlyFirstMatch (bool);

    int calls (Call);
    int prompts();

    /** Calls that searched or wrote the login keychain (no search list, no keychain named). */
    int loginKeychainCalls();

    /** The paths SecKeychainOpen was asked for since the process started. */
    std::vector<std::string> openedPaths();

    /** Core Foundation objects made and not yet released, keychain references aside. */
    int liveObjects();

    /** Every misuse seen since the last reset, one line each; secrets never appear. */
    std::vector<std::string> faults();
}
