#include "platform/LabNetwork.h"

namespace LabNetwork
{
    // No private network namespaces here: a loopback address is never a lamp's.
    bool loopbackLamps() noexcept { return false; }
}
