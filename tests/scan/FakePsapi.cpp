// A process-status library for the scan tests, loaded through the plug-in's
// wrapper by path. It answers from the system's own functions, bent by the
// environment variable ZQ_FAKE_PSAPI (read at every call):
//   (unset)            pass everything through;
//   fail-processes     EnumProcesses fails;
//   many-processes     EnumProcesses lists 600 ids (that name no process), as
//                      Windows does: as many as fit, and the bytes filled;
//   overreport         like many-processes, but reports all 2,400 bytes
//                      whatever the array's size;
//   exact-modules      EnumProcessModules reports an 8,192-byte array as
//                      exactly full (the real list, which is shorter);
//   full-modules       every array is reported exactly full;
//   no-module-info     GetModuleInformation fails, as it does for a process
//                      that is terminating;
//   empty-image        GetModuleInformation reports images of 0 bytes,
//   one-page           of one page,
//   huge-image         of almost 2 GiB.
// FakeListSizes() gives the array sizes EnumProcessModules (or its Ex form)
// was called with.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr DWORD kManyProcesses = 600;
// Ids no process has, so a run over them opens nothing.
constexpr DWORD kFirstFakeId = 0x7FFF0000;

std::mutex sizesLock;
std::vector<DWORD> listSizes;

std::string Mode() {
  char buffer[64] = {};
  const DWORD length = ::GetEnvironmentVariableA("ZQ_FAKE_PSAPI", buffer, sizeof(buffer));
  return (length > 0 && length < sizeof(buffer)) ? std::string(buffer, length) : std::string();
}

template <typename Fn>
Fn System(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

}  // namespace

FAKE_EXPORT BOOL __stdcall EnumProcesses(DWORD* ids, DWORD bytes, DWORD* bytesFilled) {
  const std::string mode = Mode();
  if (mode == "fail-processes") {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (mode == "many-processes" || mode == "overreport") {
    const DWORD fits = bytes / sizeof(DWORD) < kManyProcesses ? bytes / sizeof(DWORD) : kManyProcesses;
    for (DWORD i = 0; i < fits; ++i) ids[i] = kFirstFakeId + 4 * i;
    *bytesFilled = (mode == "overreport" ? kManyProcesses : fits) * sizeof(DWORD);
    return TRUE;
  }
  return System<decltype(&EnumProcesses)>("K32EnumProcesses")(ids, bytes, bytesFilled);
}

FAKE_EXPORT BOOL __stdcall EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded) {
  {
    std::lock_guard<std::mutex> hold(sizesLock);
    listSizes.push_back(bytes);
  }
  const BOOL listed =
      System<decltype(&EnumProcessModules)>("K32EnumProcessModules")(process, modules, bytes, bytesNeeded);
  const std::string mode = Mode();
  if ((mode == "exact-modules" && bytes == 8192) || mode == "full-modules") *bytesNeeded = bytes;
  return listed;
}

// The 64-bit plug-in lists through this one, bent the same way.
FAKE_EXPORT BOOL __stdcall EnumProcessModulesEx(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded,
                                                DWORD filter) {
  {
    std::lock_guard<std::mutex> hold(sizesLock);
    listSizes.push_back(bytes);
  }
  const BOOL listed =
      System<decltype(&EnumProcessModulesEx)>("K32EnumProcessModulesEx")(process, modules, bytes, bytesNeeded, filter);
  const std::string mode = Mode();
  if ((mode == "exact-modules" && bytes == 8192) || mode == "full-modules") *bytesNeeded = bytes;
  return listed;
}

FAKE_EXPORT DWORD __stdcall GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  return System<decltype(&GetModuleFileNameExW)>("K32GetModuleFileNameExW")(process, module, name, size);
}

FAKE_EXPORT DWORD __stdcall GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  return System<decltype(&GetModuleBaseNameW)>("K32GetModuleBaseNameW")(process, module, name, size);
}

FAKE_EXPORT BOOL __stdcall GetModuleInformation(HANDLE process, HMODULE module, void* info, DWORD size) {
  const std::string mode = Mode();
  if (mode == "no-module-info") {
    ::SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  const BOOL got = System<decltype(&GetModuleInformation)>("K32GetModuleInformation")(process, module, info, size);
  // MODULEINFO, spelled out: psapi.h would rename this very export.
  struct ModuleInfo {
    void* base;
    DWORD imageSize;
    void* entryPoint;
  };
  // A loader entry rewritten by its process: the size it reports is its own.
  if (got && size >= sizeof(ModuleInfo)) {
    DWORD& imageSize = static_cast<ModuleInfo*>(info)->imageSize;
    if (mode == "empty-image") imageSize = 0;
    if (mode == "one-page") imageSize = 4096;
    if (mode == "huge-image") imageSize = 0x7FFF0000;
  }
  return got;
}

// Copies up to `capacity` recorded sizes into `sizes`, forgets them, and
// returns how many there were.
FAKE_EXPORT DWORD __stdcall FakeListSizes(DWORD* sizes, DWORD capacity) {
  std::lock_guard<std::mutex> hold(sizesLock);
  const DWORD count = static_cast<DWORD>(listSizes.size());
  for (DWORD i = 0; i < count && i < capacity; ++i) sizes[i] = listSizes[i];
  listSizes.clear();
  return count;
}
