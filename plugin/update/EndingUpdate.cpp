#include "update/EndingUpdate.h"

// Update completion is not built yet: nothing is deleted or copied.
void CompletePendingUpdate() noexcept {}
