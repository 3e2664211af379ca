#include "platform/LabNetwork.h"

#include "IsolationGuard.h"

namespace LabNetwork
{
    bool loopbackLamps() noexcept
    {
        // The same check the test programs make before they may send: what the process can
        // see for itself, never a variable that says so.
        static const bool inTheLab = ! isolation::check().has_value();
        return inTheLab;
    }
}
