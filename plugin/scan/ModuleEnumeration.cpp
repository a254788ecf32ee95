// Listing the modules of one process through the process-status library.
#include "dllmodule/PerfMonitorModule.h"

#include <new>

namespace {

constexpr DWORD kProcessQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
// The module array grows by this many bytes until the listing fits.
constexpr DWORD kModuleArrayStep = 8192;
// Sizes from here on are refused: no process has 65,535 modules.
constexpr DWORD kModuleArrayLimit = 262140;
constexpr DWORD kInitialPathChars = 2048;
constexpr DWORD kMaxPathChars = 32768;

}  // namespace

bool CPerfMonitorModule::OpenProcessModules(DWORD processId) noexcept {
  moduleCursor = -1;
  moduleCount = 0;
  ReleaseListing();
  if (EnumProcessModules == nullptr) return false;
  if (processId == 0) processId = ::GetCurrentProcessId();

  processHandle.reset(::OpenProcess(kProcessQueryAndRead, FALSE, processId));
  if (!processHandle) return false;

  for (DWORD size = kModuleArrayStep;; size += kModuleArrayStep) {
    moduleHandles.clear();
    if (size >= kModuleArrayLimit) return false;
    try {
      moduleHandles.assign(size / sizeof(HMODULE), nullptr);
    } catch (...) {
      return false;
    }
    DWORD bytesReported = 0;
    EnumProcessModules(processHandle.get(), moduleHandles.data(), size, &bytesReported);
    // A report that fills the array exactly may have been cut: list again larger.
    if (bytesReported < size) {
      moduleCount = static_cast<std::int32_t>(bytesReported / sizeof(HMODULE));
      return true;
    }
  }
}

std::wstring CPerfMonitorModule::GetModulePath() const {
  if (moduleCursor < 0 || moduleCursor >= moduleCount || GetModuleFileNameExW == nullptr) return {};
  const HMODULE module = moduleHandles[static_cast<size_t>(moduleCursor)];
  // A path that fills the buffer may have been cut, and a cut path can name
  // another file: read it again with more room.
  for (DWORD capacity = kInitialPathChars; capacity <= kMaxPathChars; capacity *= 2) {
    std::wstring buffer(capacity, L'\0');
    const DWORD length = GetModuleFileNameExW(processHandle.get(), module, buffer.data(), capacity);
    if (length == 0) return {};
    if (length < capacity - 1) {
      buffer.resize(length);
      return buffer;
    }
  }
  return {};
}

ModuleImageInfo CPerfMonitorModule::QueryModuleInfo() const noexcept {
  ModuleImageInfo info;
  if (moduleCursor < 0 || moduleCursor >= moduleCount || GetModuleInformation == nullptr) return info;
  if (!GetModuleInformation(processHandle.get(), moduleHandles[static_cast<size_t>(moduleCursor)], &info,
                            sizeof(info))) {
    info = ModuleImageInfo{};
  }
  return info;
}
