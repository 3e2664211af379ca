// A loadable module holding the macOS library pin, as the plug-in's bundle holds it: the
// test loads it, has it pin itself, and unloads it as a host would.
#include "platform/LibraryPin.h"

extern "C" __attribute__ ((visibility ("default"))) bool tolvoPinThisModule();

bool tolvoPinThisModule()
{
    return LibraryPin::pinForProcess();
}
