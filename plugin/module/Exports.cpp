// The plug-in's two exports (undecorated, standard calling convention; the
// names and ordinals come from WyMemScan.def).
#include "module/MemExpertModule.h"
#include "module/ModuleState.h"
#include "update/EndingUpdate.h"

#include <new>

extern "C" IExpertModule* __stdcall CreateExpertModule(void* /*reserved*/) noexcept {
  // The host makes the first call from one thread, so no lock is taken.
  if (moduleInstance == nullptr) moduleInstance = new (std::nothrow) CMemExpertModule();
  return moduleInstance;
}

extern "C" void __stdcall EndingUpdate() noexcept { CompletePendingUpdate(); }
