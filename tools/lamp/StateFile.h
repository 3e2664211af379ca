#pragma once

#include "LampLogic.h"

#include <string>

namespace tolvolamp
{

// Reads the saved studio, brightness and mode into lamp; false when there is no file yet.
bool loadState (const std::string& path, lampsim::LampState& lamp);

// Replaces the file in one step (a crash leaves the old or the new file, never half of one),
// creating its folder, readable by the user only.
bool saveState (const std::string& path, const lampsim::LampState& lamp);

} // namespace tolvolamp
