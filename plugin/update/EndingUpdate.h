// Completing an update of the installation (the export EndingUpdate).
#pragma once

void CompletePendingUpdate() noexcept;
