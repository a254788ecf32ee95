#include "update/UpdateCheck.h"

// The update component is not consulted yet: no update is ever due.
std::int32_t CheckForUpdate() noexcept { return 0; }
void LaunchUpdater() noexcept {}
