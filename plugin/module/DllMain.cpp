// The module's entry routine: records the instance handle at load and
// forgets the module object at unload. Nothing heavy runs here, since the
// system calls it under the loader lock.
#include "module/ModuleState.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      moduleHandle = instance;
      break;
    case DLL_PROCESS_DETACH:
      // The object is not destroyed: the host may still hold its pointer.
      moduleInstance = nullptr;
      break;
    default:
      break;
  }
  return TRUE;
}
