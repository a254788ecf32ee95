// The scan pass: every module of every listed process goes through the
// engine once per pass, infected ones are remediated right after their scan.
#pragma once

#include "module/ScanContext.h"

// Runs the pass over `processIds`. Honours `stopRequested` before each
// process and each module (the module being scanned is finished). Always 1.
std::int32_t ScanProcesses(ScanContext& context) noexcept;

// Enables or disables a privilege in the host process's token; failures are
// silent (the pass then runs with the rights the host has).
void SetPrivilege(const wchar_t* privilegeName, bool enable) noexcept;
