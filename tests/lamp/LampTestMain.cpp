// The software lamp's tests bind its real ports and send datagrams: like the plug-in's tests
// they run only inside the private namespace scripts/isolated makes.
#include "IsolationGuard.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // Listing the tests runs none of them, so it needs no isolation (ctest asks for it).
    if (! GTEST_FLAG_GET (list_tests))
        isolation::require ("tolvo_lamp_tests");

    return RUN_ALL_TESTS();
}
