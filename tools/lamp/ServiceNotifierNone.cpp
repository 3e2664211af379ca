#include "Service.h"

// No service manager here speaks systemd's protocol (launchd starts and watches the
// program itself): nothing is ever told.
namespace tolvolamp
{

    ServiceNotifier::ServiceNotifier() = default;

    bool ServiceNotifier::notify (const std::string&)
    {
        return false;
    }

}   // namespace tolvolamp
