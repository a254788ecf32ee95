// The statically linked C++ runtime inside each of the suite's DLLs.
//
// That runtime allocates an emergency buffer for exceptions (about 70 KB in
// the 64-bit build) when the DLL is loaded and never frees it, so a host that
// loads and unloads a DLL again and again would keep one buffer per load. A
// DLL calls FreeStaticRuntimeBuffers from DllMain at DLL_PROCESS_DETACH when
// it is being unloaded (not at process exit, where the memory goes with the
// process). Nothing of the DLL runs any more then, and it only frees memory,
// which is safe under the loader lock.
#pragma once

#include <cstddef>

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
// The runtime's own release of that buffer; not declared in its headers.
void __freeres() noexcept;
}  // namespace __gnu_cxx
#endif

inline void FreeStaticRuntimeBuffers() noexcept {
#if defined(__GLIBCXX__)
  __gnu_cxx::__freeres();
#endif
}
