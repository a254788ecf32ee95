// Asking the suite's update component whether an update is due, and starting
// the suite's updater when one is.
#pragma once

#include <cstdint>

// 1 when the update component reports that an update is due.
std::int32_t CheckForUpdate() noexcept;
// Starts the suite's updater minimised, when it exists.
void LaunchUpdater() noexcept;
