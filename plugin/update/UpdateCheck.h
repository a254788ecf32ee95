// Asking the suite's update component whether an update is due, and starting
// the suite's updater when one is.
#pragma once

#include "dllmodule/UpdateModule.h"

// True when the update component, loaded into `component` from the suite's
// "Install" folder, reports that an update is due.
bool CheckForUpdate(ZqExpert::CUpdateModule& component) noexcept;
// Starts the suite's updater minimised, when it exists.
void LaunchUpdater() noexcept;
