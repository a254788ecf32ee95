/* ZqEicarDemo.dll: a harmless DLL whose image carries the standard anti-virus
 * test string, so that a process loading it is detected by the demo
 * signatures. The bytes come from a source generated at build time. */
#include <windows.h>

extern const unsigned char zqEicarTestBytes[];
extern const unsigned zqEicarTestSize;

/* Exported so that the linker keeps the bytes in the image. */
__declspec(dllexport) const unsigned char* ZqEicarDemoBytes(unsigned* size) {
  if (size != NULL) *size = zqEicarTestSize;
  return zqEicarTestBytes;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
