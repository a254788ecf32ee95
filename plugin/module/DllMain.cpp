// The module's entry routine: records the instance handle at load; at
// unload it frees the module object and the runtime's buffers. The system
// calls it under the loader lock, so it only frees memory and closes
// handles: the run's worker thread has already closed the scanner and freed
// every library the run loaded (see CMemExpertModule), and the wrappers are
// never destroyed (ModuleState.h).
#include "module/MemExpertModule.h"
#include "module/ModuleState.h"
#include "win/StaticRuntime.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      moduleHandle = instance;
      break;
    case DLL_PROCESS_DETACH:
      // At process exit (reserved set) other threads may have been cut off
      // anywhere, so nothing is touched. At FreeLibrary no thread of this
      // module runs (each holds a reference until it leaves), and the host's
      // pointer to the object is of no use once the code behind it is gone.
      if (reserved == nullptr) {
        delete moduleInstance;
        FreeStaticRuntimeBuffers();
      }
      moduleInstance = nullptr;
      break;
    default:
      break;
  }
  return TRUE;
}
